// The Spark data interface.  This first cut only takes a Spark frame and
// keeps its column names; statistics, batches and the way back arrive with
// the Spark subsystem.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(gridframeport, m) {
    br::Module mod(m);
    py::module_ frameport = py::module_::import("vantorel3.frameport.frameport");
    py::object DataInterface = frameport.attr("DataInterface");
    py::object replace_spaces = frameport.attr("_replace_spaces");

    br::ClassBuilder b(mod, "SparkDataInterface", py::make_tuple(DataInterface));
    b.doc("Data interface over a Spark DataFrame.");
    b.attr("_type_map_tf", py::dict());
    b.attr("_missing_values_type_map", py::dict());
    b.attr("_missing_value_type_replacement", py::dict());
    b.method("__init__",
             {"self", "df", br::arg("auto_repartition").def(py::bool_(true)), br::arg("quantile_error").def(py::float_(0.1))},
             [replace_spaces](const br::Args &a) -> py::object {
                 double q = py::float_(py::reinterpret_borrow<py::object>(a[3]));
                 if (!(q > 0.0 && q < 1.0))
                     br::raise_value_error("`quantile_error` must obey 0 < x < 1. Provided: " + br::str(a[3]));
                 py::dict mapping;
                 for (py::handle name : a[1].attr("columns")) mapping[replace_spaces(name)] = name;
                 a[0].attr("column_name_mapping") = mapping;
                 a[0].attr("_df") = a[1];
                 a[0].attr("missing_values_column_map") = py::dict();
                 return py::none();
             });
    auto S = &PyUnicode_Type;
    b.abstract("_get_missing_values_column_map", {"self"}, false);
    b.property("raw_dataframe", [](const br::Args &a) -> py::object { return a[0].attr("_df"); });
    b.property("columns", [](const br::Args &a) -> py::object { return py::list(a[0].attr("column_name_mapping")); });
    b.property("num_rows", [](const br::Args &) -> py::object { br::raise_not_implemented(); });
    b.abstract("expand_datetime", {"self", br::arg("col").is(S), br::arg("exogenous_features").is(&PyList_Type)}, false);
    b.abstract("get_column_dtype", {"self", br::arg("col").is(S)}, false);
    b.abstract("get_quantiles", {"self", br::arg("cols").is(&PyTuple_Type), br::arg("num_quantiles").is(&PyLong_Type)}, false);
    b.method("_get_quantiles",
             {"self", br::arg("col").is(S), br::arg("num_quantiles").is(&PyLong_Type),
              br::arg("possible_missing_values").is(&PyTuple_Type)},
             [](const br::Args &) -> py::object { return py::list(); });
    for (const char *name : {"get_categories", "get_frequencies", "get_unique_diff", "get_missing_value_frequencies",
                             "get_nunique", "get_min_value", "get_missing_value_count", "get_unique_missing_values"})
        b.abstract(name, {"self", br::arg("col").is(S)}, false);
    b.abstract("_generate_data", {"self", "profileset", br::arg("batch_size").is(&PyLong_Type)}, false);
    b.property("_schema", [](const br::Args &) -> py::object { br::raise_not_implemented(); });
    b.property("_schema_raw", [](const br::Args &) -> py::object { br::raise_not_implemented(); });
    b.abstract("from_tensors", {"self", br::arg("tensors").is(&PyDict_Type), "profileset", br::varkw()}, false);
    b.build();
}
