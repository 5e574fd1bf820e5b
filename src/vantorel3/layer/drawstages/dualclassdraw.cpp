// BinaryCategoricalSampling: reads a one-node probability out as 0.0 or 1.0
// per row.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// Tensorflow, the sampling base class and the module that provides the default dtype.
struct Imports {
    py::object tf, SamplingLayer, latentcore;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// The arguments arrive in the order given by `draw_call_params`: self, inputs, further positional
// arguments, seed, further keywords.
py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1], call_seed = a[3];  // further arguments (a[2], a[4]) are ignored
    py::handle tf = imports->tf;
    py::object random = tf.attr("random");
    // One uniform draw per input element, so an input of shape [rows, 1] gets [rows, 1] draws.
    py::object shape = tf.attr("shape")(inputs);
    // The seed to use: None means the global state. Otherwise it is a stateless seed, either
    // derived from the call's seed and `sampling_name`, or the layer's own.
    py::object seed = stage::stream_seed(self, call_seed);
    // Floats in [0, 1): the global generator when there is no seed, otherwise a stateless draw
    // that repeats for the same seed and shape.
    py::object uniform = seed.is_none()
                             ? random.attr("uniform")(shape, py::arg("dtype") = tf.attr("float32"))
                             : random.attr("stateless_uniform")(shape, py::arg("seed") = seed,
                                                                py::arg("dtype") = tf.attr("float32"));
    // The input is the probability of class 1, as the sigmoid head learns it
    // from its binary cross-entropy: a row draws 1.0 with that probability.
    py::object dtype = imports->latentcore.attr("DEFAULT_TF_DTYPE");
    py::object one = tf.attr("constant")(1.0, py::arg("dtype") = dtype);
    py::object zero = tf.attr("constant")(0.0, py::arg("dtype") = dtype);
    // The comparison is strict. With p 0.7, a draw of 0.42 gives 1.0 and a draw of 0.85 gives 0.0.
    // A p of 0 never gives 1.0, since no draw is below 0, and a p of 1 always does, since every
    // draw is below 1.
    py::object drawn = tf.attr("where")(tf.attr("greater")(inputs, uniform), one, zero);
    // Drops the trailing axis: [rows, 1] becomes [rows], one value per row.
    return tf.attr("squeeze")(drawn, py::arg("axis") = -1);
}

}  // namespace

// Loads tensorflow, the sampling base and the dtype module, and exposes them on the module.
VANTOREL_MODULE(dualclassdraw, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, py::module_::import("vantorel3.layer.drawstages.drawstage").attr("SamplingLayer"),
                          py::module_::import("vantorel3.layer.engines.latentcore")};
    m.attr("tf") = tf;
    m.attr("SamplingLayer") = imports->SamplingLayer;
    m.attr("latentcore") = imports->latentcore;

    br::ClassBuilder b(mod, "BinaryCategoricalSampling", py::make_tuple(imports->SamplingLayer));
    b.doc("Sampling layer of a one-node head: a row whose probability is p yields 1.0 with probability p\n"
          "and 0.0 otherwise, as 32-bit floats, one value per row.\n"
          "\n"
          "Attributes:\n"
          "    seed: None, or the two integers of a stateless draw.");
    // The shared `__init__(self, sampling_name, seed=None, **kwargs)`: the name goes to the base,
    // and the seed is stored past the tracking.
    stage::define_seeded_init(b);
    b.method("call", stage::draw_call_params(), call,
             "Draws 0.0 or 1.0 per row.  A `seed` given here draws from a stream derived from it and the\n"
             "feature name; otherwise the layer's own seed, or the global random state, is used.");
    // `from_meta(cls, meta, seed)` names the layer after the meta and passes the seed on; the seed
    // is None or a list of two integers.
    b.classmethod("from_meta", {"cls", "meta", stage::own_seed_param()}, stage::seeded_from_meta,
                  "Builds the layer named after the meta.");
    b.build();
}
