// FrequencyWeightedBinaryCrossEntropy: the binary cross-entropy of each row,
// weighted by the rarity of the row's class.
#include <vantorel/bridge.hpp>

#include "vantorel3/loss/_shared/rarity_weighting.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace rarity = vantorel3::loss::rarity;

namespace {

rarity::Kind *kind = nullptr;  // set once by the module's init, kept for the life of the process

py::object init(const br::Args &a) {
    py::handle self = a[0], frequencies = a[1], reduction = a[2], name = a[3], from_logits = a[4],
               multiplier = a[5];
    py::object factor = rarity::to_float(multiplier);
    br::check_exact(frequencies, &PyList_Type, "frequencies");
    // The very list given (a head keeps it untracked for this), and its tensor,
    // made once: later changes to the list do not reach the loss's values.
    rarity::finish_init(*kind, self, reduction, name, from_logits, factor,
                        [frequencies] { return py::reinterpret_borrow<py::object>(frequencies); });
    return py::none();
}

}  // namespace

VANTOREL_MODULE(rarityduallogloss, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object losses = tf.attr("keras").attr("losses");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    m.attr("tf") = tf;
    kind = new rarity::Kind{py::object(tf).release(),
                            py::object(losses.attr("binary_crossentropy")).release(), nullptr};

    br::ClassBuilder b(mod, "FrequencyWeightedBinaryCrossEntropy", py::make_tuple(losses.attr("Loss")));
    b.doc("Binary cross-entropy of each row, weighted by the rarity of the row's class.\n"
          "\n"
          "Each row's cross-entropy is multiplied by sqrt(1 / max(f, 1e-6)), f being the frequency of\n"
          "the row's class (the position of its largest target value), and by `multiplier`.  Sample\n"
          "weights and the reduction are applied by the framework's loss call.\n"
          "\n"
          "Args:\n"
          "    frequencies: a list holding the frequency of each class, in the order of the columns.\n"
          "    reduction: the framework's reduction of the per-row values.\n"
          "    name: the loss's name.\n"
          "    from_logits: whether the predictions are logits rather than probabilities.\n"
          "    multiplier: factor applied to every row's weighted loss.");
    b.attr("LOSS_MULTIPLIER", tf.attr("constant")(3.5, py::arg("dtype") = tf.attr("float32")));
    rarity::define_loss(b, *kind, losses, typing.attr("List")[builtins.attr("float")], init);
    b.build();
}
