// MultiCategoricalOutput: the softmax head of a boolean, categorical or
// missing-value indicator feature, with a frequency-weighted loss.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

struct Imports {
    py::object tf, OutputLayer, BooleanMeta, MissingValueMeta, FrequencyWeightedCategoricalCrossEntropy, Dense;
    std::shared_ptr<py::object> cls;  // MultiCategoricalOutput
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

py::object construct(const br::Args &a) {
    py::handle self = a[0], nodes = a[1], output_name = a[2], frequencies = a[3], missing_value_col = a[4];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[5]);
    br::super_attr(*imports->cls, self, "__init__")(py::arg("output_name") = output_name,
                                                   py::arg("missing_value_col") = missing_value_col, **kwargs);
    // The very list: the loss reads it as given.
    stage::set_untracked(self, "frequencies", frequencies);
    self.attr("exitstage") = imports->Dense(nodes, py::arg("name") = py::str(output_name) + py::str("_OutputLayer"),
                                            py::arg("activation") = "softmax");
    return py::none();
}

py::object call(const br::Args &a) { return a[0].attr("exitstage")(a[1]); }

py::object loss(const br::Args &a) {
    py::handle self = a[0];
    return imports->FrequencyWeightedCategoricalCrossEntropy(
        py::arg("frequencies") = self.attr("frequencies"),
        py::arg("reduction") = imports->tf.attr("keras").attr("losses").attr("Reduction").attr("NONE"),
        py::arg("multiplier") = 3.5);
}

// Nodes and class frequencies in the order of the feature's one-hot columns:
// node 0 is the placeholder of a boolean or categorical feature (frequency 1)
// and "value present" of an indicator; a boolean's node 1 is False, node 2 True.
py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1];
    const bool boolean = py::isinstance(meta, imports->BooleanMeta);
    py::object nodes = boolean ? py::object(py::int_(3)) : py::object(meta.attr("num_categories")) + py::int_(1);
    py::object meta_frequencies = meta.attr("frequencies");
    py::list frequencies;
    if (py::isinstance(meta, imports->MissingValueMeta)) {
        py::object p = meta.attr("proportion_missing");
        frequencies.append(py::float_(1.0) - p);
        for (py::handle f : meta_frequencies) frequencies.append(f * p);
    } else {
        frequencies.append(py::int_(1));
        for (py::handle f : meta_frequencies) frequencies.append(f);
        if (boolean) {
            py::object first = py::object(meta.attr("categories"))[py::int_(0)];
            if (first.equal(py::bool_(true))) {
                py::object true_share = frequencies[1];
                frequencies[1] = frequencies[2];
                frequencies[2] = true_share;
            }
        }
    }
    py::object gap = meta.attr("gapprofile");
    return cls(py::arg("nodes") = nodes, py::arg("output_name") = meta.attr("name"),
               py::arg("frequencies") = frequencies,
               py::arg("missing_value_col") = gap.is_none() ? py::object(py::none()) : py::object(gap.attr("name")));
}

}  // namespace

VANTOREL_MODULE(manyclassexit, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{
        tf,
        py::module_::import("vantorel3.layer.exitstages.exitstage").attr("OutputLayer"),
        py::module_::import("vantorel3.meta.metas.flagprofile").attr("BooleanMeta"),
        py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta"),
        py::module_::import("vantorel3.loss.raritymanylogloss").attr("FrequencyWeightedCategoricalCrossEntropy"),
        tf.attr("keras").attr("layers").attr("Dense"),
        nullptr,
    };
    m.attr("tf") = tf;
    m.attr("OutputLayer") = imports->OutputLayer;
    m.attr("BooleanMeta") = imports->BooleanMeta;
    m.attr("MissingValueMeta") = imports->MissingValueMeta;
    m.attr("FrequencyWeightedCategoricalCrossEntropy") = imports->FrequencyWeightedCategoricalCrossEntropy;

    br::ClassBuilder b(mod, "MultiCategoricalOutput", py::make_tuple(imports->OutputLayer));
    imports->cls = b.cls_cell();
    b.doc("Output layer for boolean, categorical and missing-value indicator features: a softmax over the\n"
          "feature's classes, with a categorical cross-entropy that weighs each row by the inverse square\n"
          "root of its class's frequency.\n"
          "\n"
          "Attributes:\n"
          "    frequencies: one frequency per node, the list given to the constructor.");
    b.method("__init__",
             {"self", br::arg("nodes").is(&PyLong_Type), br::arg("output_name").is(&PyUnicode_Type),
              br::arg("frequencies").is(&PyList_Type), br::arg("missing_value_col").is_optional(&PyUnicode_Type),
              br::varkw()},
             construct);
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, call,
             "Class probabilities for `inputs`: shape (rows, nodes). Further arguments are ignored.");
    b.property("loss", loss, nullptr, "A new frequency-weighted categorical cross-entropy, multiplied by 3.5.");
    b.classmethod("from_meta", {"cls", "meta"}, from_meta,
                  "Builds the head of a boolean, categorical or missing-value indicator feature.");
    b.build();
}
