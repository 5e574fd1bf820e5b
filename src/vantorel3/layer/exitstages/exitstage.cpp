// OutputLayer: the abstract base of the output heads of the deep table model,
// with the head's names, its config and its per-row loss mask.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

struct Imports {
    py::object tf, Layer;
    std::shared_ptr<py::object> cls;  // OutputLayer
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Keyword arguments beyond the two declared are accepted only so that subclasses can forward
// theirs; the Keras base sees only the name, built from the feature name plus "_OutputLayer".
py::object construct(const br::Args &a) {
    py::handle self = a[0], output_name = a[1], missing_value_col = a[2];  // further keywords (a[3]) are discarded
    br::super_attr(*imports->cls, self, "__init__")(py::arg("name") = stage::layer_name(output_name, "_OutputLayer"));
    // The two attributes are set after the base initialiser has run, and `get_loss_mask` and
    // `get_config` read them back.
    self.attr("output_name") = output_name;
    self.attr("missing_value_col") = missing_value_col;
    return py::none();
}

// 1.0 for a row whose value is present (code 0 of the indicator's one-hot),
// 0.0 for a row whose value is missing, whatever its kind.
py::object get_loss_mask(const br::Args &a) {
    // `inputs` must be a dict keyed by feature name. An absent indicator key fails on the lookup
    // below, not with the value error.
    py::handle self = a[0], inputs = a[1];
    py::object indicator_name = self.attr("missing_value_col");
    // A head without an indicator column has no mask; the collection skips such heads before
    // calling this.
    if (indicator_name.is_none())
        br::raise_value_error("Missing value column not set. Cannot get loss mask of output layer " +
                              br::str(self.attr("output_name")) + ".");
    py::object indicator = inputs[indicator_name];
    py::handle tf = imports->tf;
    // `[:, 0]` takes column 0 of the indicator's one-hot for every row, so the indicator tensor
    // must have at least two dimensions.
    py::object present = indicator[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))];
    // Example: indicator rows [1, 0] and [0, 1] give present values 1 and 0, so the mask is [1.0,
    // 0.0]. Any positive value in column 0 counts as present.
    return tf.attr("cast")(tf.attr("greater")(present, 0), tf.attr("float32"));
}

py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    // Adds exactly these two keys to the base config, so a head rebuilt from the config gets back
    // its name and indicator column.
    return stage::config_with(*imports->cls, self, {"output_name", "missing_value_col"});
}

}  // namespace

VANTOREL_MODULE(exitstage, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, tf.attr("keras").attr("layers").attr("Layer"), nullptr};
    m.attr("tf") = tf;

    br::ClassBuilder b(mod, "OutputLayer", py::make_tuple(imports->Layer));
    imports->cls = b.cls_cell();
    b.doc("Base class for the output heads of the deep table model.\n"
          "\n"
          "A head predicts one feature from the latent engine's output, supplies its per-row loss and,\n"
          "when the feature's column has missing values, a loss mask that keeps only the rows whose\n"
          "value is present. It is named after the feature followed by \"_OutputLayer\".\n"
          "\n"
          "Attributes:\n"
          "    output_name: the feature's name.\n"
          "    missing_value_col: the name of the column's missing-value indicator feature, or None.");
    b.method("__init__",
             {"self", br::arg("output_name").is(&PyUnicode_Type),
              br::arg("missing_value_col").is_optional(&PyUnicode_Type), br::varkw()},
             construct, "Further keyword arguments are discarded.");
    // Declared abstract, so every concrete head must supply its own `call`.
    b.abstract("call", {"self", "inputs", br::varargs(), br::varkw()}, true,
               "Returns the head's prediction for the engine's output.");
    b.method("get_loss_mask", {"self", br::arg("inputs").is(&PyDict_Type)}, get_loss_mask,
             "One 32-bit float weight per row from the indicator feature in `inputs`: 1.0 where the value\n"
             "is present, 0.0 where it is missing.");
    stage::abstract_classmethod(b, "from_meta", {"cls", "meta"}, "Builds a head from one column's meta.");
    b.abstract_property("loss", "The head's Keras loss, with one value per row (reduction NONE).");
    b.method("get_config", {"self"}, get_config,
             "The Keras layer config with the keys \"output_name\" and \"missing_value_col\" added.");
    b.build();
    // The bound is given as the string "OutputLayer", a forward reference that typing resolves
    // lazily.
    m.attr("OutputLayerT") =
        py::module_::import("typing").attr("TypeVar")("OutputLayerT", py::arg("bound") = "OutputLayer");
}
