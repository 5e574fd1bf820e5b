// MissingValueSampling: draws one missing-value code per row from the
// probabilities of an indicator head (code 0: the value is present).
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// Module objects looked up once in the module's init; `call` reaches `tf` through this struct
// after the init has returned.
struct Imports {
    py::object tf, SamplingLayer, Meta;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Gets one code per row by passing the whole head to `stage::draw_classes` with `tf.int32` and a
// seed from `stage::stream_seed(self, seed)`. No column is dropped, so a drawn code is the column
// index itself. The squeeze then removes the trailing axis, for example (256, 1) becomes (256,).
// `tf.squeeze` with an explicit axis raises if that axis is not of size 1.
py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1], seed = a[3];  // further arguments (a[2], a[4]) are ignored
    py::object codes = stage::draw_classes(inputs, imports->tf.attr("int32"), stage::stream_seed(self, seed));
    return imports->tf.attr("squeeze")(codes, py::arg("axis") = -1);
}

}  // namespace

VANTOREL_MODULE(gapdraw, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, py::module_::import("vantorel3.layer.drawstages.drawstage").attr("SamplingLayer"),
                          py::module_::import("vantorel3.meta.meta").attr("Meta")};
    m.attr("tf") = tf;
    m.attr("SamplingLayer") = imports->SamplingLayer;
    m.attr("Meta") = imports->Meta;

    // The class declares no `__init__` of its own here; `stage::define_seeded_init` adds the
    // seeded constructor.
    br::ClassBuilder b(mod, "MissingValueSampling", py::make_tuple(imports->SamplingLayer));
    b.doc("Sampling layer of a missing-value indicator: draws one code per row, 0 to k, from the\n"
          "probabilities of the indicator's head (column c stands for code c), as 32-bit integers.\n"
          "\n"
          "Attributes:\n"
          "    seed: None, or the two integers of a stateless draw.");
    stage::define_seeded_init(b);
    b.method("call", stage::draw_call_params(), call,
             "Draws one code per row.  A `seed` given here draws from a stream derived from it and the\n"
             "feature name; otherwise the layer's own seed, or the global random state, is used.");
    // `meta` is annotated with the imported `Meta` class. The layer is built by the shared
    // `stage::seeded_from_meta`, which also gets the layer's own `seed` parameter.
    b.classmethod("from_meta",
                  {"cls", br::arg("meta").annotate(imports->Meta), stage::own_seed_param()},
                  stage::seeded_from_meta, "Builds the layer of an indicator feature from its meta.");
    b.build();
}
