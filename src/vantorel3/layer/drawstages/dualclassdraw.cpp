// BinaryCategoricalSampling: reads a one-node probability out as 0.0 or 1.0
// per row.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

struct Imports {
    py::object tf, SamplingLayer, latentcore;
    std::shared_ptr<py::object> cls;  // BinaryCategoricalSampling
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

py::object construct(const br::Args &a) {
    py::handle self = a[0], sampling_name = a[1], seed = a[2];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    stage::set_untracked(self, "seed", seed);
    br::super_attr(*imports->cls, self, "__init__")(py::arg("sampling_name") = sampling_name, **kwargs);
    return py::none();
}

py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1], call_seed = a[3];  // further arguments (a[2], a[4]) are ignored
    py::handle tf = imports->tf;
    py::object random = tf.attr("random");
    py::object shape = tf.attr("shape")(inputs);
    py::object seed = stage::stream_seed(self, call_seed);
    py::object uniform = seed.is_none()
                             ? random.attr("uniform")(shape, py::arg("dtype") = tf.attr("float32"))
                             : random.attr("stateless_uniform")(shape, py::arg("seed") = seed,
                                                                py::arg("dtype") = tf.attr("float32"));
    // The input is the probability of class 1, as the sigmoid head learns it
    // from its binary cross-entropy: a row draws 1.0 with that probability.
    py::object dtype = imports->latentcore.attr("DEFAULT_TF_DTYPE");
    py::object one = tf.attr("constant")(1.0, py::arg("dtype") = dtype);
    py::object zero = tf.attr("constant")(0.0, py::arg("dtype") = dtype);
    py::object drawn = tf.attr("where")(tf.attr("greater")(inputs, uniform), one, zero);
    return tf.attr("squeeze")(drawn, py::arg("axis") = -1);
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], seed = a[2];
    return cls(py::arg("sampling_name") = meta.attr("name"), py::arg("seed") = seed);
}

}  // namespace

VANTOREL_MODULE(dualclassdraw, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, py::module_::import("vantorel3.layer.drawstages.drawstage").attr("SamplingLayer"),
                          py::module_::import("vantorel3.layer.engines.latentcore"), nullptr};
    m.attr("tf") = tf;
    m.attr("SamplingLayer") = imports->SamplingLayer;
    m.attr("latentcore") = imports->latentcore;

    br::ClassBuilder b(mod, "BinaryCategoricalSampling", py::make_tuple(imports->SamplingLayer));
    imports->cls = b.cls_cell();
    b.doc("Sampling layer of a one-node head: a row whose probability is p yields 1.0 with probability p\n"
          "and 0.0 otherwise, as 32-bit floats, one value per row.\n"
          "\n"
          "Attributes:\n"
          "    seed: None, or the two integers of a stateless draw.");
    b.method("__init__",
             {"self", br::arg("sampling_name").is(&PyUnicode_Type),
              br::arg("seed").is_optional(&PyList_Type).def_none(), br::varkw()},
             construct);
    b.method("call",
             {"self", "inputs", br::varargs(), br::arg("seed").kw_only().is_optional(&PyLong_Type).def_none(),
              br::varkw()},
             call,
             "Draws 0.0 or 1.0 per row.  A `seed` given here draws from a stream derived from it and the\n"
             "feature name; otherwise the layer's own seed, or the global random state, is used.");
    b.classmethod("from_meta", {"cls", "meta", br::arg("seed").is_optional(&PyList_Type).def_none()}, from_meta,
                  "Builds the layer named after the meta.");
    b.build();
}
