// MultiCategoricalOutput: the softmax head of a boolean, categorical or
// missing-value indicator feature, with a frequency-weighted loss.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// `BOOLEAN` is the column-type value compared against a boolean meta's observed dtype; `cls` is
// filled once the class is built.
struct Imports {
    py::object OutputLayer, BooleanMeta, MissingValueMeta, FrequencyWeightedCategoricalCrossEntropy, Dense, BOOLEAN;
    std::shared_ptr<py::object> cls;  // MultiCategoricalOutput
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// The positions follow the `__init__` signature: self, nodes, output_name, frequencies,
// missing_value_col, keyword dict.
py::object construct(const br::Args &a) {
    py::handle self = a[0], nodes = a[1], output_name = a[2], frequencies = a[3], missing_value_col = a[4],
               kwargs = a[5];
    // The very list: the loss reads it as given.
    stage::init_head(*imports->cls, self, output_name, missing_value_col, kwargs, imports->Dense, nodes, "softmax",
                     frequencies);
    return py::none();
}

// Built anew on each read, with the frequencies in node order; it reduces to one value per row and
// is scaled by 3.5.
py::object loss(const br::Args &a) {
    py::handle self = a[0];
    return imports->FrequencyWeightedCategoricalCrossEntropy(
        py::arg("frequencies") = self.attr("frequencies"),
        py::arg("reduction") = stage::per_row(),
        py::arg("multiplier") = 3.5);
}

// Nodes and class frequencies in the order of the feature's one-hot columns:
// node 0 is the placeholder of a boolean or categorical feature (frequency 1)
// and "value present" of an indicator; a boolean column's node 1 is False,
// node 2 True, and any other column's nodes follow its categories.
py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1];
    const bool boolean = py::isinstance(meta, imports->BooleanMeta);
    // Example: a categorical meta with 4 categories gives 5 nodes, the extra one being node 0. A
    // boolean always gets 3 nodes.
    py::object nodes = boolean ? py::object(py::int_(3)) : py::object(meta.attr("num_categories")) + py::int_(1);
    py::list frequencies;
    if (py::isinstance(meta, imports->MissingValueMeta)) {
        // For an indicator the present-value entry is the float 1.0, and the shares make up the
        // whole list.
        frequencies = stage::indicator_shares(meta, py::float_(1.0));
    } else {
        // Node 0's frequency of 1 comes first, so the meta's frequencies line up with nodes 1
        // onward.
        frequencies.append(py::int_(1));
        for (py::handle f : meta.attr("frequencies")) frequencies.append(f);
        // Only a boolean meta whose observed dtype is BOOLEAN is reordered; any other boolean meta
        // keeps the order of its categories.
        if (boolean && py::object(meta.attr("observed_dtype")).equal(imports->BOOLEAN)) {
            py::object first = py::object(meta.attr("categories"))[py::int_(0)];
            // Example: categories [True, False] with frequencies [0.7, 0.3] give [1, 0.7, 0.3],
            // and the swap makes it [1, 0.3, 0.7], so node 1 is False and node 2 is True.
            if (first.equal(py::bool_(true))) {
                // Held aside so that overwriting position 1 does not lose the True share.
                py::object true_share = frequencies[1];
                frequencies[1] = frequencies[2];
                frequencies[2] = true_share;
            }
        }
    }
    return cls(py::arg("nodes") = nodes, py::arg("output_name") = meta.attr("name"),
               py::arg("frequencies") = frequencies, py::arg("missing_value_col") = stage::indicator_name(meta));
}

}  // namespace

VANTOREL_MODULE(manyclassexit, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{
        py::module_::import("vantorel3.layer.exitstages.exitstage").attr("OutputLayer"),
        py::module_::import("vantorel3.meta.metas.flagprofile").attr("BooleanMeta"),
        py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta"),
        py::module_::import("vantorel3.loss.raritymanylogloss").attr("FrequencyWeightedCategoricalCrossEntropy"),
        tf.attr("keras").attr("layers").attr("Dense"),
        py::module_::import("vantorel3.fieldkind").attr("ColumnType").attr("BOOLEAN"),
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
    // `nodes` must be an int and `frequencies` a list; missing_value_col may be None.
    b.method("__init__",
             {"self", br::arg("nodes").is(&PyLong_Type), br::arg("output_name").is(&PyUnicode_Type),
              br::arg("frequencies").is(&PyList_Type), br::arg("missing_value_col").is_optional(&PyUnicode_Type),
              br::varkw()},
             construct);
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()},
             [](const br::Args &a) { return stage::call_probability_head(a, stage::Squash::softmax); },
             "Class probabilities for `inputs`: shape (rows, nodes). Further arguments are ignored.");
    b.property("loss", loss, nullptr, "A new frequency-weighted categorical cross-entropy, multiplied by 3.5.");
    b.classmethod("from_meta", {"cls", "meta"}, from_meta,
                  "Builds the head of a boolean, categorical or missing-value indicator feature.");
    b.build();
}
