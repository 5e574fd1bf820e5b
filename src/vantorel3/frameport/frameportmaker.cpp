// Wraps a user's DataFrame in the data interface that fits its kind.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(frameportmaker, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::module_ pd = py::module_::import("pandas");
    py::module_ ps = py::module_::import("pyspark.sql");
    py::object DataInterface = py::module_::import("vantorel3.frameport").attr("DataInterface");
    py::module_ frameports = py::module_::import("vantorel3.frameport.frameports");
    py::object Pandas = frameports.attr("PandasDataInterface");
    py::object Spark = frameports.attr("SparkDataInterface");
    m.attr("Union") = typing.attr("Union");
    m.attr("pd") = pd;
    m.attr("ps") = ps;
    m.attr("DataInterface") = DataInterface;
    m.attr("PandasDataInterface") = Pandas;
    m.attr("SparkDataInterface") = Spark;
    py::object DataFrameType = typing.attr("Union")[py::make_tuple(ps.attr("DataFrame"), pd.attr("DataFrame"))];
    m.attr("DataFrameType") = DataFrameType;

    br::ClassBuilder b(mod, "DataInterfaceFactory", py::make_tuple());
    b.doc("Factory class for creating DataInterface objects");
    b.staticmethod(
        "get_frameport_from_df", {br::arg("df").annotate(DataFrameType)},
        [Pandas, Spark, pd, ps](const br::Args &a) -> py::object {
            if (py::isinstance(a[0], ps.attr("DataFrame"))) return Spark(a[0]);
            if (py::isinstance(a[0], pd.attr("DataFrame"))) return Pandas(a[0]);
            std::string msg = "DataInterface for dataframe type " + br::str(py::type::of(a[0])) + " is not supported.";
            PyErr_SetString(PyExc_NotImplementedError, msg.c_str());
            throw py::error_already_set();
        },
        "Returns the correct DataInterface based on the dataframe type.", DataInterface);
    b.build();
}
