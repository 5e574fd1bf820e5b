// DenseBlock: a fixed number of repetitions of an optional batch
// normalisation, an optional dropout and a seeded Dense layer.
#include <vantorel/bridge.hpp>

#include "vantorel3/layer/_shared/engine_blocks.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace eng = vantorel3::layer::engine;

namespace {

// The modules that `init` reads at construction time, filled in by the module's init before the
// class is built, so every `DenseBlock` made later finds them set.
struct Imports {
    py::handle tf, keras, utils;
};
Imports im;  // set once by the module's init, kept for the life of the process
py::handle cls;  // the class, set once it is built and kept for the life of the process

// The arguments arrive in the order of the `__init__` parameter list below: self, units, n_layers,
// activation, name, batch_norm, dropout_rate, then the dictionary of further keywords. The base
// constructor runs first, so the Keras layer is set up before any attribute is assigned to it.
py::object init(const br::Args &a) {
    py::handle self = a[0], units = a[1], n_layers = a[2], activation = a[3], name = a[4], batch_norm = a[5],
               dropout_rate = a[6], kwargs = a[7];
    br::super_attr(cls, self, "__init__")(py::arg("name") = name, **py::reinterpret_borrow<py::dict>(kwargs));
    self.attr("units") = units;
    self.attr("n_layers") = n_layers;
    self.attr("activation") = activation;
    self.attr("batch_norm") = batch_norm;
    self.attr("dropout_rate") = dropout_rate;
    // Truthiness of the stored value decides the batch normalisation, so a None given for
    // `batch_norm` turns it off like False.
    const bool with_norm = py::bool_(self.attr("batch_norm")).cast<bool>();
    const bool with_dropout = !self.attr("dropout_rate").is_none();
    // The Dense layers get a bias only when there is no batch normalisation.
    py::bool_ use_bias(!with_norm);
    // The list is stored first and then read back, so the appends below go to the object the layer
    // keeps under `layers`. For example, batch_norm True, a dropout rate and n_layers 2 give six
    // layers: BatchNormalization, Dropout, "X_Dense_0", BatchNormalization, Dropout, "X_Dense_1".
    self.attr("layers") = py::list();
    py::object layers = self.attr("layers");
    // Uses the name the base constructor settled on, which is "DenseBlock" when none was given.
    const std::string prefix = py::str(self.attr("name")).cast<std::string>() + "_Dense_";
    py::object layers_mod = im.keras.attr("layers");
    // The repetition count comes from the engine helper, which is passed "n_layers" as the name
    // for its errors; zero repetitions leave `layers` empty.
    const long long count = eng::count_of(n_layers, "n_layers");
    for (long long i = 0; i < count; ++i) {
        if (with_norm) layers.attr("append")(layers_mod.attr("BatchNormalization")());
        if (with_dropout) layers.attr("append")(layers_mod.attr("Dropout")(self.attr("dropout_rate")));
        // A new initializer is made for each Dense layer instead of one shared object.
        py::object initializer = eng::seeded_glorot_normal(im.keras, im.utils);
        layers.attr("append")(layers_mod.attr("Dense")(
            py::arg("units") = self.attr("units"), py::arg("name") = prefix + std::to_string(i),
            py::arg("activation") = self.attr("activation"), py::arg("use_bias") = use_bias,
            py::arg("kernel_initializer") = initializer));
    }
    return py::none();
}

// Adds the five constructor arguments to the base config, so the config holds what `__init__`
// needs to rebuild the block.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    return eng::config_with(cls, self, {"units", "n_layers", "activation", "batch_norm", "dropout_rate"});
}

}  // namespace

// Imports tensorflow, keras and vantorel3.utils, exposes them on the module and stores them in
// `im`, all before the class is defined, because `init` reads `im`.
VANTOREL_MODULE(fullunit, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object keras = tf.attr("keras");
    py::module_ utils = py::module_::import("vantorel3.utils");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    m.attr("tf") = tf;
    m.attr("keras") = keras;
    m.attr("utils") = utils;
    im = {eng::keep(tf), eng::keep(keras), eng::keep(utils)};

    py::object Any = typing.attr("Any"), Dict = typing.attr("Dict");
    py::object str_t = builtins.attr("str");
    br::ClassBuilder b(mod, "DenseBlock", py::make_tuple(keras.attr("layers").attr("Layer")));
    b.doc("A block of Dense layers, each optionally preceded by batch normalisation and dropout.\n"
          "\n"
          "Args:\n"
          "    units: width of every Dense layer.\n"
          "    n_layers: number of repetitions, one Dense layer each.\n"
          "    activation: activation of every Dense layer, a name or a callable.\n"
          "    name: the layer's name.\n"
          "    batch_norm: whether each repetition begins with batch normalisation (the Dense\n"
          "        layers then have no bias).\n"
          "    dropout_rate: rate of the dropout layer of each repetition; None for no dropout.\n"
          "\n"
          "Every Dense kernel is initialised from a Glorot normal initialiser seeded by\n"
          "`vantorel3.utils.get_random_seed`.");
    // The order of this parameter list fixes the positions that `init` reads from `a`.
    b.method("__init__",
             {"self", br::arg("units").is(&PyLong_Type), br::arg("n_layers").is(&PyLong_Type),
              br::arg("activation").annotate(typing.attr("Union")[py::make_tuple(str_t, typing.attr("Callable"))]),
              br::arg("name").is_optional(&PyUnicode_Type).def(py::str("DenseBlock")),
              br::arg("batch_norm").def(py::bool_(true)).annotate(typing.attr("Optional")[builtins.attr("bool")]),
              br::arg("dropout_rate").is_optional(&PyFloat_Type).def_none(), br::varkw()},
             init);
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, eng::call_layers,
             "Applies the inner layers in order; returns the input itself when there are none.");
    b.method("build", {"self", br::arg("input_shape").annotate(tf.attr("TensorShape"))}, eng::build_layers,
             "Builds the inner layers in order, each for the output shape of the one before.", py::none());
    b.method("get_config", {"self"}, get_config, "The layer's config with the block's arguments.",
             Dict[py::make_tuple(str_t, Any)]);
    // The built class is released into `cls`, the handle that `init` and `get_config` use to reach
    // the base class.
    cls = b.build().release();
}
