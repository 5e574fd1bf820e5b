// FrequencyWeightedCategoricalCrossEntropy: the categorical cross-entropy of
// each row, weighted by the rarity of the row's class.
#include <vantorel/bridge.hpp>

#include "vantorel3/loss/_shared/rarity_weighting.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace rarity = vantorel3::loss::rarity;

namespace {

rarity::Kind *kind = nullptr;  // set once by the module's init, kept for the life of the process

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
    // Two copies of any sequence: the list the loss reports, and the tensor it
    // computes with; neither follows later changes to the caller's sequence.
    rarity::finish_init(*kind, self, reduction, name, from_logits, factor,
                        [frequencies] { return new_list(frequencies); });
    return py::none();
}

}  // namespace

VANTOREL_MODULE(raritymanylogloss, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object losses = tf.attr("keras").attr("losses");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    m.attr("tf") = tf;
    kind = new rarity::Kind{py::object(tf).release(),
                            py::object(losses.attr("categorical_crossentropy")).release(), nullptr};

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
    rarity::define_loss(b, *kind, losses, typing.attr("Sequence")[builtins.attr("float")], init);
    b.build();
}
