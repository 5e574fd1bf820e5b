// Wraps a user's DataFrame in the data interface that fits its kind.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Neighbours, imported in the module's init.
struct Neighbours {
    // Filled once by the module init below; get_frameport_from_df reads them on every call, so it
    // needs that init to have run first.
    py::object pandas_frame, spark_frame, PandasDataInterface, SparkDataInterface;
};
const Neighbours *nb = nullptr;

py::object get_frameport_from_df(const br::Args &a) {
    py::handle df = a[0];
    // Spark is tested before pandas, and an object of neither class falls through to the
    // NotImplementedError below, which names its type.
    if (py::isinstance(df, nb->spark_frame)) return nb->SparkDataInterface(df);
    if (py::isinstance(df, nb->pandas_frame)) return nb->PandasDataInterface(df);
    br::raise_error(PyExc_NotImplementedError,
                    "DataInterface for dataframe type " + br::str(py::type::of(df)) + " is not supported.");
}

}  // namespace

VANTOREL_MODULE(frameportmaker, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ pd = py::module_::import("pandas");
    py::module_ ps = py::module_::import("pyspark.sql");
    py::object DataInterface = py::module_::import("vantorel3.frameport.frameport").attr("DataInterface");
    py::object Pandas = py::module_::import("vantorel3.frameport.frameports.localframeport").attr("PandasDataInterface");
    py::object Spark = py::module_::import("vantorel3.frameport.frameports.gridframeport").attr("SparkDataInterface");
    // The Neighbours are allocated with new and not deleted in this file, so the four references
    // stay alive for the rest of the process.
    nb = new Neighbours{pd.attr("DataFrame"), ps.attr("DataFrame"), Pandas, Spark};
    m.attr("Union") = typing.attr("Union");
    m.attr("pd") = pd;
    m.attr("ps") = ps;
    m.attr("DataInterface") = DataInterface;
    m.attr("PandasDataInterface") = Pandas;
    m.attr("SparkDataInterface") = Spark;
    // One Union serves both as the module's DataFrameType and as the annotation of the factory's
    // df argument.
    py::object DataFrameType = typing.attr("Union")[py::make_tuple(ps.attr("DataFrame"), pd.attr("DataFrame"))];
    m.attr("DataFrameType") = DataFrameType;

    br::Module mod(m);
    // The factory class has no base classes; its one static method does all the work.
    br::ClassBuilder b(mod, "DataInterfaceFactory", py::make_tuple());
    b.doc("Factory class for creating DataInterface objects");
    b.staticmethod("get_frameport_from_df", {br::arg("df").annotate(DataFrameType)}, get_frameport_from_df,
                   "Returns the correct DataInterface based on the dataframe type.", DataInterface);
    b.build();
}
