// BinaryCategoricalOutput: a one-node sigmoid head with a frequency-weighted
// binary loss, for callers that assemble heads themselves.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// Everything this module needs at run time, imported once; `cls` stays null until the class
// builder hands over its cell, and `construct` dereferences it, so a head can only be built once
// the module has finished loading.
struct Imports {
    py::object OutputLayer, MissingValueMeta, FrequencyWeightedBinaryCrossEntropy, Dense;
    std::shared_ptr<py::object> cls;  // BinaryCategoricalOutput
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Reads the arguments by position in the order declared for `__init__`: self, output_name,
// missing_value_col, frequencies, keyword dict. If that signature changes, these indices must
// change with it.
py::object construct(const br::Args &a) {
    // A head of one unit with a sigmoid gives a single probability per row, so a two-class feature
    // needs no second node.
    py::handle self = a[0], output_name = a[1], missing_value_col = a[2], frequencies = a[3], kwargs = a[4];
    // The very list: the binary loss accepts nothing but an exact list.
    stage::init_head(*imports->cls, self, output_name, missing_value_col, kwargs, imports->Dense, py::int_(1),
                     "sigmoid", frequencies);
    return py::none();
}

py::object loss(const br::Args &a) {
    py::handle self = a[0];
    // Each read of the `loss` property builds a new loss object from the head's current
    // `frequencies`, with one value per row, scaled by 3.5.
    return imports->FrequencyWeightedBinaryCrossEntropy(py::arg("reduction") = stage::per_row(),
                                                        py::arg("frequencies") = self.attr("frequencies"),
                                                        py::arg("multiplier") = 3.5);
}

// Used as a classmethod, so `cls` may be a subclass and the subclass is what gets built.
py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1];
    // An indicator meta has no usable class list of its own, so its frequencies come from
    // `indicator_shares` with 1 as the present-value entry. Any other meta passes its
    // `frequencies` through unchanged, and `__init__` then checks that value against the list
    // type.
    py::object frequencies = py::isinstance(meta, imports->MissingValueMeta)
                                 ? py::object(stage::indicator_shares(meta, py::int_(1)))
                                 : py::object(meta.attr("frequencies"));
    // The missing-value column comes from `indicator_name(meta)`, so the resulting head gets a
    // loss mask only when that helper yields a name.
    return cls(py::arg("output_name") = meta.attr("name"), py::arg("frequencies") = frequencies,
               py::arg("missing_value_col") = stage::indicator_name(meta));
}

}  // namespace

VANTOREL_MODULE(dualclassexit, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{
        py::module_::import("vantorel3.layer.exitstages.exitstage").attr("OutputLayer"),
        py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta"),
        py::module_::import("vantorel3.loss.rarityduallogloss").attr("FrequencyWeightedBinaryCrossEntropy"),
        tf.attr("keras").attr("layers").attr("Dense"),
        nullptr,
    };
    // Re-exported as module attributes so Python code can reach them from this module.
    m.attr("tf") = tf;
    m.attr("OutputLayer") = imports->OutputLayer;
    m.attr("MissingValueMeta") = imports->MissingValueMeta;
    m.attr("FrequencyWeightedBinaryCrossEntropy") = imports->FrequencyWeightedBinaryCrossEntropy;

    br::ClassBuilder b(mod, "BinaryCategoricalOutput", py::make_tuple(imports->OutputLayer));
    // The class cell must be stored before any method can run, since `init_head` resolves the base
    // initialiser through it.
    imports->cls = b.cls_cell();
    b.doc("Output layer with a single sigmoid node: the probability of class 1 for each row, with a\n"
          "frequency-weighted binary cross-entropy.\n"
          "\n"
          "Attributes:\n"
          "    frequencies: the class frequencies, the very list given to the constructor (stored\n"
          "        untracked, so the loss receives that list).");
    // `frequencies` is declared with the list type and the indicator column may be None; any
    // further keywords travel on to `init_head`.
    b.method("__init__",
             {"self", br::arg("output_name").is(&PyUnicode_Type),
              br::arg("missing_value_col").is_optional(&PyUnicode_Type), br::arg("frequencies").is(&PyList_Type),
              br::varkw()},
             construct);
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()},
             [](const br::Args &a) { return stage::call_probability_head(a, stage::Squash::sigmoid); },
             "The probability of class 1 for `inputs`: shape (rows, 1). Further arguments are ignored.");
    b.property("loss", loss, nullptr, "A new frequency-weighted binary cross-entropy, multiplied by 3.5.");
    b.classmethod("from_meta", {"cls", "meta"}, from_meta, "Builds the head of a feature from its meta.");
    b.build();
}
