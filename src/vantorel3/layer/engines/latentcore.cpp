// The latent engine's module.  For now it holds the engine's dtype, the
// model side's 32-bit float, which the transformers read when they load.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(latentcore, m) {
    py::module_ tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;
    m.attr("DEFAULT_TF_DTYPE") = tf.attr("float32");
}
