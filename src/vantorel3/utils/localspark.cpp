// Local Spark sessions that the package makes for its users (the
// documentation's examples, the command line).
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

br::Lazy SparkSession("pyspark.sql", "SparkSession");
br::Lazy environ("os", "environ");
br::Lazy executable("sys", "executable");

// Spark starts its Python workers with the `python3` it finds on the path
// unless PYSPARK_PYTHON names one, and that interpreter need not see this
// package.  A session made here runs its workers (and a driver that Spark
// starts) with the interpreter that runs the package, unless the user has
// chosen one; the variables must be set before the session's context starts.
py::object get_local_spark_session(const br::Args &a) {
    py::handle master = a[0], app_name = a[1];
    py::handle python = executable.get();
    if (PyUnicode_Check(python.ptr()) && PyUnicode_GET_LENGTH(python.ptr()) > 0) {
        for (const char *name : {"PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON"}) environ.get().attr("setdefault")(name, python);
    }
    return SparkSession.get().attr("builder").attr("master")(master).attr("appName")(app_name).attr("getOrCreate")();
}

}  // namespace

VANTOREL_MODULE(localspark, m) {
    br::Module mod(m);
    mod.def("get_local_spark_session", {br::arg("master").is(&PyUnicode_Type), br::arg("app_name").is(&PyUnicode_Type)},
            get_local_spark_session,
            "Gets or creates a local Spark session with this master and application name (an existing session\n"
            "is returned instead). Its Python workers run the interpreter that runs this package unless\n"
            "PYSPARK_PYTHON (or PYSPARK_DRIVER_PYTHON, for the driver) is set already.");
}
