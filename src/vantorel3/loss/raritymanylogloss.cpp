// FrequencyWeightedCategoricalCrossEntropy: the categorical cross-entropy of
// each row, weighted by the rarity of the row's class.
#include <vantorel/bridge.hpp>

#include "vantorel3/loss/_shared/rarity_weighting.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace rarity = vantorel3::loss::rarity;

namespace {

struct Imports {
    py::handle tf, categorical_crossentropy;
};
Imports im;  // set once by the module's init, kept for the life of the process
py::handle cls;  // the class, set once it is built and kept for the life of the process

// A new list of a sequence's items, read through iteration (a list subclass
// too: the framework's tracking list keeps its items outside its list storage).
py::object new_list(py::handle sequence) {
    PyObject *items = PySequence_List(sequence.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(items);
}

py::object init(const br::Args &a) {
    py::handle self = a[0], frequencies = a[1], reduction = a[2], name = a[3], from_logits = a[4],
               multiplier = a[5];
    py::object factor = rarity::to_float(multiplier);
    br::check_exact(name, &PyUnicode_Type, "name", true);
    br::super_attr(cls, self, "__init__")(reduction, name);
    // Two copies of any sequence: the list the loss reports, and the tensor it
    // computes with; neither follows later changes to the caller's sequence.
    self.attr("frequencies") = new_list(frequencies);
    self.attr("frequencies_tensor") =
        im.tf.attr("constant")(new_list(frequencies), py::arg("dtype") = im.tf.attr("float32"));
    self.attr("from_logits") = from_logits;
    self.attr("multiplier") = factor;
    return py::none();
}

py::object call(const br::Args &a) {
    py::handle self = a[0], y_true = a[1], y_pred = a[2];
    return rarity::weighted_rows(im.tf, self, y_true, y_pred, im.categorical_crossentropy);
}

py::object get_config(const br::Args &a) { return rarity::get_config(cls, a[0]); }

py::object from_config(const br::Args &a) { return rarity::from_config(a[0], a[1]); }

}  // namespace

VANTOREL_MODULE(raritymanylogloss, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object losses = tf.attr("keras").attr("losses");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    m.attr("tf") = tf;
    im = {py::object(tf).release(), py::object(losses.attr("categorical_crossentropy")).release()};

    br::ClassBuilder b(mod, "FrequencyWeightedCategoricalCrossEntropy", py::make_tuple(losses.attr("Loss")));
    b.doc("Categorical cross-entropy of each row, weighted by the rarity of the row's class.\n"
          "\n"
          "Each row's cross-entropy is multiplied by sqrt(1 / max(f, 1e-6)), f being the frequency of\n"
          "the row's class (the position of its largest target value), and by `multiplier`.  Sample\n"
          "weights and the reduction are applied by the framework's loss call.\n"
          "\n"
          "Args:\n"
          "    frequencies: the frequency of each class, in the order of the columns (any sequence).\n"
          "    reduction: the framework's reduction of the per-row values.\n"
          "    name: the loss's name.\n"
          "    from_logits: whether the predictions are logits rather than probabilities.\n"
          "    multiplier: factor applied to every row's weighted loss.");
    b.method("__init__",
             {"self", br::arg("frequencies").annotate(typing.attr("Sequence")[builtins.attr("float")]),
              br::arg("reduction").def(losses.attr("Reduction").attr("AUTO")),
              br::arg("name").def_none().annotate(typing.attr("Optional")[builtins.attr("str")]),
              br::arg("from_logits").def(py::bool_(false)), br::arg("multiplier").def(py::float_(1.0))},
             init);
    b.method("call", {"self", "y_true", "y_pred"}, call, "The weighted cross-entropy of every row.");
    b.method("get_config", {"self"}, get_config,
             "The framework's loss config with \"frequencies\", \"from_logits\" and \"multiplier\".");
    b.classmethod("from_config", {"cls", "config"}, from_config,
                  "A new loss from the five keys of a config; other keys are ignored.");
    cls = b.build().release();
}
