// Helpers that make running the documentation's examples (doctests) cleaner:
// a local Spark session and the example table as a Spark or pandas frame.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// The example table is datasets.tables.mixed, and both frame helpers below load it from there.
py::object example_table(py::handle datasets) { return datasets.attr("tables").attr("mixed"); }

// The package's local session (its workers run this interpreter).
py::object example_session(py::handle get_local_spark_session) {
    // Both Spark helpers share this master and application name, and getOrCreate inside the
    // local-session helper returns an already running session instead of starting a second one.
    return get_local_spark_session("local[2]", "SparkExample");
}

}  // namespace

VANTOREL_MODULE(docs, m) {
    br::Module mod(m);
    py::module_ datasets = py::module_::import("vantorel_datasets");
    py::object SparkSession = py::module_::import("pyspark.sql").attr("SparkSession");
    // The local-session helper is looked up once, when this module is imported.
    py::object session = py::module_::import("vantorel3.utils.localspark").attr("get_local_spark_session");
    m.attr("vantorel_datasets") = datasets;
    m.attr("SparkSession") = SparkSession;

    mod.def("get_example_spark_session", {},
            [session](const br::Args &) -> py::object { return example_session(session); },
            "Returns a local Spark session for the examples (an existing session is reused).",
            SparkSession);
    // The session is returned together with the frame, so the caller has the session that the
    // frame belongs to.
    mod.def("get_example_spark_df", {},
            [datasets, session](const br::Args &) -> py::object {
                py::object spark = example_session(session);
                py::object df = example_table(datasets).attr("load_spark")(py::arg("spark") = spark);
                return py::make_tuple(df, spark);
            },
            "Returns the example table as a Spark DataFrame, and the Spark session it was loaded in.");
    // The pandas path needs no Spark session and never starts one.
    mod.def("get_example_pandas_df", {},
            [datasets](const br::Args &) -> py::object { return example_table(datasets).attr("load")(); },
            "Returns the example table as a pandas DataFrame.");
}
