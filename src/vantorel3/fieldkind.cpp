// The internal column types and the tensor type each travels in.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(fieldkind, m) {
    br::Module mod(m);
    py::object Enum = py::module_::import("enum").attr("Enum");
    // Each row gives a member name, the string value ColumnType stores for it and the
    // tensorflow.dtypes attribute it maps to; both loops below read these same rows.
    static const char *members[][3] = {
        {"BOOLEAN", "bool", "bool"},     {"DATETIME", "datetime", "float64"}, {"DATE", "date", "int64"},
        {"FLOAT", "float32", "float32"}, {"DOUBLE", "float64", "float64"},    {"INTEGER", "int32", "int32"},
        {"LONG", "int64", "int64"},      {"STRING", "string", "string"},
    };
    br::ClassBuilder b(mod, "ColumnType", py::make_tuple(br::str_type(), Enum));
    b.doc("Class to define the internal dtypes that can be handled.");
    for (auto &row : members) b.attr(row[0], py::str(row[1]));
    py::object ColumnType = b.build();

    // tensorflow is imported when the module is built and is kept on the module as its attribute
    // tf.
    m.attr("tf") = py::module_::import("tensorflow");
    py::object dtypes = m.attr("tf").attr("dtypes");
    py::dict table;
    // Keys are the built members read back by name rather than the raw strings, so the map has one
    // entry per row.
    for (auto &row : members) table[ColumnType.attr(row[0])] = dtypes.attr(row[2]);
    m.attr("fieldkind_to_tf_type_map") = table;
}
