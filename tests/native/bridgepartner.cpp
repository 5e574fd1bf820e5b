// Imports its partner module, which imports this one back.
#include <vantorel/bridge.hpp>

namespace py = pybind11;

VANTOREL_MODULE(bridgepartner, m) {
    m.attr("VALUE") = py::int_(7);
    m.attr("partner") = py::module_::import("native.bridgecheck");
}
