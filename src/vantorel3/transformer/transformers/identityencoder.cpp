// PassThroughTransformer: lets its column through unchanged, in either
// collection.  Used for evenly spaced distinct integers and for the columns
// an enumeration model produces itself.
#include "vantorel3/transformer/_shared/encoding.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Python objects looked up once when the module loads; cls stays empty until the class is built at
// the end of module setup, and every method that calls I->cls relies on that.
struct Imports {
    py::object Transformer, MetaT, fieldkind_to_tf_type_map;
    py::object cls;  // PassThroughTransformer, once built
};
Imports *I = nullptr;

py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], dtype = a[2];
    // The base initialiser always gets inverse=false, because this class's own __init__ takes no
    // direction.
    br::super_attr(I->cls, self, "__init__")(py::arg("col") = col, py::arg("inverse") = false,
                                             py::arg("dtype") = dtype);
    return py::none();
}

// Serves both columns and features, so the feature carries the column's own name.
py::object names(const br::Args &a) { return encoding::own_column(a[0]); }

// Returns the very dictionary passed in, not a new one, so later changes to the result also show
// in the caller's xs; extra positional and keyword arguments are ignored.
py::object call(const br::Args &a) { return py::reinterpret_borrow<py::object>(a[1]); }

// The config's "__class__" is not compared: any config with "col" and
// "dtype" gives a pass-through transformer, always forward.
py::object from_dict(const br::Args &a) {
    py::handle d = a[1];
    py::object col = d[py::str("col")];
    py::object dtype = d[py::str("dtype")];
    // The inverse argument is accepted but never read; a config missing "col" or "dtype" raises
    // KeyError from the lookup above.
    return I->cls(py::arg("col") = col, py::arg("dtype") = dtype);
}

py::object from_meta(const br::Args &a) {
    py::handle meta = a[1];
    // An observed kind absent from the map raises KeyError; inverse is ignored here too.
    py::object dtype = I->fieldkind_to_tf_type_map[meta.attr("observed_dtype")];
    return I->cls(py::arg("col") = meta.attr("name"), py::arg("dtype") = dtype);
}

}  // namespace

VANTOREL_MODULE(identityencoder, m) {
    br::Module mod(m);
    py::module_ base = py::module_::import("vantorel3.transformer.transformer");
    I = new Imports;
    I->Transformer = base.attr("Transformer");
    I->MetaT = base.attr("MetaT");
    I->fieldkind_to_tf_type_map = py::module_::import("vantorel3.fieldkind").attr("fieldkind_to_tf_type_map");
    m.attr("Transformer") = I->Transformer;
    m.attr("MetaT") = I->MetaT;
    m.attr("fieldkind_to_tf_type_map") = I->fieldkind_to_tf_type_map;

    // The base is Transformer parameterised by MetaT, resolved through Python subscription.
    br::ClassBuilder b(mod, "PassThroughTransformer", py::make_tuple(I->Transformer[I->MetaT]));
    b.doc("Transformer that passes its column through unchanged, in both directions.");
    b.method("__init__", {"self", br::arg("col").is(&PyUnicode_Type), "dtype"}, init);
    b.property("columns", names, nullptr, "The column, alone.");
    b.property("features", names, nullptr, "The column, alone.");
    b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Returns the dictionary it is given, unchanged.");
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), br::arg("inverse").def(py::bool_(false))},
                  from_dict, "Builds a pass-through transformer from the \"col\" and \"dtype\" of a config.");
    b.classmethod("from_meta", {"cls", "meta", br::arg("inverse").def(py::bool_(false))}, from_meta,
                  "Builds a pass-through transformer from a meta's name and observed type.");
    // Stored only now, so __init__ and the class methods can find the class through I.
    I->cls = b.build();
}
