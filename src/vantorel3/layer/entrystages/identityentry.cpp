// PassThroughInput: the input layer that hands its feature on unchanged,
// with the feature's encoded width taken from its meta.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// The three meta classes decide a feature's width in `width_of`; `cls` is filled by `cls_cell()`
// for the base-class call in `construct`.
struct Imports {
    py::object InputLayer, CategoricalMeta, MissingValueMeta, BooleanMeta;
    std::shared_ptr<py::object> cls;  // PassThroughInput
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// The shape is always derived from `nodes`, so a `shape` keyword from the caller is refused.
// Without that check, the base call would receive `shape` twice; the message matches the one
// Python gives for a duplicated keyword argument.
py::object construct(const br::Args &a) {
    py::handle self = a[0], input_name = a[1], nodes = a[2];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    if (kwargs.contains("shape"))
        br::raise_type_error("PassThroughInput.__init__() got multiple values for keyword argument 'shape'");
    // The shape excludes the batch dimension, for example nodes=5 gives `keras.Input` shape (5,),
    // with batches of (None, 5).
    br::super_attr(*imports->cls, self, "__init__")(py::arg("shape") = py::make_tuple(nodes),
                                                   py::arg("input_name") = input_name, **kwargs);
    return py::none();
}

// Returns the very object passed as `inputs`, with no copy or cast.
py::object call(const br::Args &a) { return py::reinterpret_borrow<py::object>(a[1]); }

// The encoded width of a feature: k + 1 one-hot columns for a categorical or
// missing-value feature of k classes, three for a boolean, one otherwise.
py::object width_of(py::handle meta) {
    // For example, a categorical meta with 4 categories gives width 5. Wrapping the attribute in
    // `py::object` lets `+` add Python integers.
    if (py::isinstance(meta, imports->CategoricalMeta) || py::isinstance(meta, imports->MissingValueMeta))
        return py::object(meta.attr("num_categories")) + py::int_(1);
    // A boolean's width is 3 whatever the meta holds. It is checked only after the categorical and
    // missing-value classes.
    if (py::isinstance(meta, imports->BooleanMeta)) return py::int_(3);
    return py::int_(1);
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1];
    // Only the meta's `name` and its encoded width reach the constructor.
    return cls(py::arg("input_name") = meta.attr("name"), py::arg("nodes") = width_of(meta));
}

}  // namespace

VANTOREL_MODULE(identityentry, m) {
    br::Module mod(m);
    imports = new Imports{
        py::module_::import("vantorel3.layer.entrystages.entrystage").attr("InputLayer"),
        py::module_::import("vantorel3.meta.metas.labelprofile").attr("CategoricalMeta"),
        py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta"),
        py::module_::import("vantorel3.meta.metas.flagprofile").attr("BooleanMeta"),
        nullptr,
    };
    m.attr("InputLayer") = imports->InputLayer;
    m.attr("CategoricalMeta") = imports->CategoricalMeta;
    m.attr("MissingValueMeta") = imports->MissingValueMeta;
    m.attr("BooleanMeta") = imports->BooleanMeta;

    br::ClassBuilder b(mod, "PassThroughInput", py::make_tuple(imports->InputLayer));
    imports->cls = b.cls_cell();
    b.doc("Input layer that passes its feature through unchanged.\n"
          "\n"
          "Its width is the feature's encoded width: the number of categories plus one for a categorical\n"
          "or missing-value feature, 3 for a boolean feature and 1 for any other.");
    // `input_name` must be a `str` and `nodes` an `int`. Further keywords, except `shape`, pass on
    // to `InputLayer.__init__`.
    b.method("__init__",
             {"self", br::arg("input_name").is(&PyUnicode_Type), br::arg("nodes").is(&PyLong_Type), br::varkw()},
             construct, "Makes an input of shape (batch, nodes).");
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, call, "Returns `inputs` itself.");
    b.classmethod("from_meta", {"cls", "meta"}, from_meta, "Builds the input layer of one feature from its meta.");
    b.build();
}
