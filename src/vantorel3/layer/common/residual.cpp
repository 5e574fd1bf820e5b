// Residual: a seeded linear projection, a dense block on it, the skip sum of
// the two and a closing batch normalisation.
#include <vantorel/bridge.hpp>

#include "vantorel3/layer/_shared/engine_blocks.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace eng = vantorel3::layer::engine;

namespace {

// The modules and the `DenseBlock` class that `init` needs, filled in by the module's init before
// the class is built.
struct Imports {
    py::handle tf, keras, utils, DenseBlock;
};
Imports im;  // set once by the module's init, kept for the life of the process
py::handle cls;  // the class, set once it is built and kept for the life of the process

// The arguments arrive in the order of the `__init__` parameter list below: self, name, units,
// fullunit_depth, activation, then further keywords. The base constructor runs first, before any
// attribute is set.
py::object init(const br::Args &a) {
    py::handle self = a[0], name = a[1], units = a[2], fullunit_depth = a[3], activation = a[4], kwargs = a[5];
    br::super_attr(cls, self, "__init__")(py::arg("name") = name, **py::reinterpret_borrow<py::dict>(kwargs));
    self.attr("units") = units;
    self.attr("fullunit_depth") = fullunit_depth;
    self.attr("activation") = activation;
    // The inner layers are named after the resolved layer name, e.g. "Residual_Linear" and
    // "Residual_DenseBlock" for the default name.
    const std::string own = py::str(self.attr("name")).cast<std::string>();
    py::object initializer = eng::seeded_glorot_normal(im.keras, im.utils);
    py::object layers = im.keras.attr("layers");
    // The projection has no activation argument, so it is linear. Its width is `units`, which
    // makes its output the same width as the dense block's, as the skip sum needs.
    self.attr("linear") = layers.attr("Dense")(units, py::arg("name") = own + "_Linear",
                                               py::arg("kernel_initializer") = initializer);
    // The dense block's dropout is fixed at 0.2. Its batch normalisation is left to `DenseBlock`'s
    // own default.
    self.attr("fullunit") = im.DenseBlock(py::arg("name") = own + "_DenseBlock", py::arg("units") = units,
                                          py::arg("activation") = activation, py::arg("n_layers") = fullunit_depth,
                                          py::arg("dropout_rate") = 0.2);
    self.attr("batch_norm") = layers.attr("BatchNormalization")();
    return py::none();
}

// The projection feeds both the dense block and the sum. For an input of shape [rows, d], both
// `projection` and `body` have shape [rows, units], so the element-wise sum is well formed
// whatever `d` is.
py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];
    py::object projection = self.attr("linear")(inputs);
    py::object body = self.attr("fullunit")(projection);
    return self.attr("batch_norm")(body + projection);
}

// The three parts are built in the order of `call`, starting from the input shape. The skip sum
// keeps the dense block's shape, so the batch normalisation sees that same shape.
py::object build(const br::Args &a) {
    py::handle self = a[0], input_shape = a[1];
    py::list chain;
    for (const char *part : {"linear", "fullunit", "batch_norm"}) chain.append(self.attr(part));
    eng::build_chain(chain, py::reinterpret_borrow<py::object>(input_shape), false);
    return py::none();
}

// Adds the three block-specific constructor arguments to the base config.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    return eng::config_with(cls, self, {"units", "fullunit_depth", "activation"});
}

}  // namespace

VANTOREL_MODULE(residual, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object keras = tf.attr("keras");
    py::module_ utils = py::module_::import("vantorel3.utils");
    // The dense block's class comes from the fullunit module, so that module must load first.
    py::object DenseBlock = py::module_::import("vantorel3.layer.common.fullunit").attr("DenseBlock");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    m.attr("tf") = tf;
    m.attr("keras") = keras;
    m.attr("utils") = utils;
    m.attr("DenseBlock") = DenseBlock;
    im = {eng::keep(tf), eng::keep(keras), eng::keep(utils), eng::keep(DenseBlock)};

    br::ClassBuilder b(mod, "Residual", py::make_tuple(keras.attr("layers").attr("Layer")));
    b.doc("A residual block: a linear projection to `units`, a dense block applied to it, the sum\n"
          "of the two, and batch normalisation.\n"
          "\n"
          "Args:\n"
          "    name: the layer's name; the projection and the dense block are named after it.\n"
          "    units: width of the projection, of the dense block and of the output.\n"
          "    fullunit_depth: number of Dense layers in the dense block.\n"
          "    activation: activation of the dense block's layers, a name or a callable.\n"
          "\n"
          "The projection's kernel is initialised from a Glorot normal initialiser seeded by\n"
          "`vantorel3.utils.get_random_seed`.");
    py::object str_t = builtins.attr("str");
    // The order of this parameter list fixes the positions that `init` reads from `a`. The
    // defaults are name "Residual", 64 units, a depth of 2 and "relu".
    b.method("__init__",
             {"self", br::arg("name").is(&PyUnicode_Type).def(py::str("Residual")),
              br::arg("units").is(&PyLong_Type).def(py::int_(64)),
              br::arg("fullunit_depth").is(&PyLong_Type).def(py::int_(2)),
              br::arg("activation")
                  .def(py::str("relu"))
                  .annotate(typing.attr("Union")[py::make_tuple(str_t, typing.attr("Callable"))]),
              br::varkw()},
             init);
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, call,
             "Batch normalisation of the dense block's output plus the projection.");
    b.method("build", {"self", br::arg("input_shape").annotate(tf.attr("TensorShape"))}, build,
             "Builds the projection, the dense block and the batch normalisation, in order.", py::none());
    b.method("get_config", {"self"}, get_config, "The layer's config with the block's arguments.",
             typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))]);
    // The built class is released into `cls`, which `init` and `get_config` use to reach the base
    // class.
    cls = b.build().release();
}
