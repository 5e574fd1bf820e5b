// Transformer: the abstract base of every column transformer.  A transformer
// is a non-trainable Keras layer bound, when it is built, to one column and
// one direction: forward it turns table columns into model features, inverse
// it turns model features back into columns.
#include "vantorel3/transformer/_shared/encoding.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using br::truthy;

namespace {

struct Imports {
    py::object DEFAULT_TF_DTYPE, Meta, get_registry;
    py::object cls;      // Transformer, once built
    py::object rebuild;  // _rebuild, the unpickling function
};
Imports *I = nullptr;  // set when the module loads, kept for the life of the process

// The class name, "_", and the columns (forward) or features (inverse)
// joined with "_".
py::str layer_name(py::handle self) {
    py::object names = truthy(self.attr("inverse")) ? self.attr("features") : self.attr("columns");
    py::list parts;
    for (py::handle part : names) parts.append(encoding::graph_name(part));
    py::str joined = py::str("_").attr("join")(parts);
    return py::str(py::str(py::type::handle_of(self).attr("__name__")) + py::str("_") + joined);
}

py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], inverse = a[2], dtype = a[3], sub_transformers = a[4];
    set_plain(self, "_col", col);
    set_plain(self, "inverse", inverse);
    set_plain(self, "_engine_dtype", I->DEFAULT_TF_DTYPE);
    set_plain(self, "_sub_transformers", truthy(sub_transformers) ? py::object(py::reinterpret_borrow<py::object>(sub_transformers))
                                                                 : py::object(py::list()));
    py::str name = layer_name(self);
    if (dtype.is_none())
        br::raise_type_error("None supplied for argument dtype for Transformer '" + std::string(name) +
                             "'. A tf.dtypes.DType must be supplied, e.g. tf.float64.");
    br::super_attr(I->cls, self, "__init__")(py::arg("dtype") = dtype, py::arg("name") = name,
                                             py::arg("trainable") = false);
    // Keras casts floating inputs to the layer's compute dtype before `call`;
    // a transformer must see every column in its own dtype (float64 seconds
    // of a datetime would otherwise lose whole minutes).
    set_plain(self, "_autocast", py::bool_(false));
    return py::none();
}

py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::object d = br::super_attr(I->cls, self, "get_config")();
    d[py::str("__class__")] = py::type::handle_of(self).attr("__name__");
    d[py::str("col")] = self.attr("_col");
    d[py::str("dtype")] = self.attr("dtype");
    py::dict subs;
    for (py::handle sub : self.attr("_sub_transformers")) subs[sub.attr("name")] = sub.attr("get_config")();
    d[py::str("sub_transformers")] = subs;
    return br::check_result(d, &PyDict_Type, "dict");
}

py::object get_sub_transformers(const br::Args &a) {
    py::handle d = a[0], inverse = a[1];
    py::dict registry = I->get_registry(I->cls);
    py::list out;
    for (auto item : py::reinterpret_borrow<py::dict>(d)) {
        py::handle config = item.second;
        py::object member_cls = registry[config[py::str("__class__")]];
        out.append(member_cls.attr("from_dict")(config, inverse));
    }
    return out;
}

// Pickles as its class, config and direction (Keras layers hold thread-local
// and resource state that does not pickle); the rebuilt transformer is
// unbuilt.  The rebuild goes through a module-level function: bound class
// methods of native functions do not pickle by reference.
py::object reduce(const br::Args &a) {
    py::handle self = a[0];
    return py::make_tuple(I->rebuild, py::make_tuple(py::type::handle_of(self), self.attr("get_config")(),
                                                     self.attr("inverse")));
}

py::object rebuild(const br::Args &a) {
    py::handle cls = a[0], config = a[1], inverse = a[2];
    return cls.attr("from_dict")(config, inverse);
}

py::object not_implemented(const br::Args &) { br::raise_not_implemented(); }

}  // namespace

VANTOREL_MODULE(transformer, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::object Layer = py::module_::import("tensorflow").attr("keras").attr("layers").attr("Layer");
    I = new Imports;
    I->DEFAULT_TF_DTYPE = py::module_::import("vantorel3.layer.engines.latentcore").attr("DEFAULT_TF_DTYPE");
    I->Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    I->get_registry = py::module_::import("vantorel3.utils.typehelpers").attr("get_registry");
    encoding::tf();
    m.attr("DEFAULT_TF_DTYPE") = I->DEFAULT_TF_DTYPE;
    m.attr("Meta") = I->Meta;
    m.attr("get_registry") = I->get_registry;
    I->rebuild = mod.def("_rebuild", {"cls", "config", "inverse"}, rebuild,
                         "Rebuilds a pickled transformer from its class, config and direction.");

    py::object TypeVar = typing.attr("TypeVar");
    py::object MetaT = TypeVar("MetaT", py::arg("bound") = I->Meta);
    py::object TransformerT = TypeVar("TransformerT", py::arg("bound") = "Transformer");
    m.attr("MetaT") = MetaT;
    m.attr("TransformerT") = TransformerT;

    br::ClassBuilder b(mod, "Transformer", py::make_tuple(ABC, Layer, typing.attr("Generic")[MetaT]));
    b.doc("Base class for all transformers: a non-trainable Keras layer bound to one column and one direction.\n"
          "\n"
          "Forward (inverse False) it turns table columns into model features; inverse it turns model\n"
          "features back into table columns.");
    b.method("__init__",
             {"self", br::arg("col").is(&PyUnicode_Type), "inverse", "dtype", br::arg("sub_transformers").def_none()},
             init);
    b.abstract_property("columns", "The names of the table columns that the transformer works on.");
    b.abstract_property("features", "The names of the features that the transformer produces or reads.");
    b.property(
        "sub_transformers", [](const br::Args &a) -> py::object { return a[0].attr("_sub_transformers"); },
        nullptr, "The transformers this transformer is made of, in order.");
    py::object call = b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()},
                               not_implemented, "Applies the transformer to a dictionary of tensors.");
    call.attr("__isabstractmethod__") = true;
    b.method("get_config", {"self"}, get_config, "The transformer's config dictionary.");
    b.staticmethod("_get_sub_transformers", {br::arg("d").is(&PyDict_Type), "inverse"}, get_sub_transformers,
                   "Rebuilds sub-transformers from their configs, keyed by layer name, in the direction given.");
    py::object from_dict = b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), "inverse"},
                                         not_implemented, "Builds a transformer from a config and a direction.");
    from_dict.attr("__isabstractmethod__") = true;
    py::object from_meta = b.classmethod("from_meta", {"cls", "meta", "inverse"}, not_implemented,
                                         "Builds a transformer from a column's meta and a direction.",
                                         TransformerT);
    from_meta.attr("__isabstractmethod__") = true;
    b.method("__reduce__", {"self"}, reduce);
    I->cls = b.build();
}
