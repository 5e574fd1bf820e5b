// How a column is modelled.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

// Builds Nature as an Enum subclass.
VANTOREL_MODULE(nature, m) {
    br::Module mod(m);
    py::object Enum = py::module_::import("enum").attr("Enum");
    // Each member's value is a plain string, so Nature("categorical") looks up CATEGORICAL by its
    // value.
    br::ClassBuilder(mod, "Nature", py::make_tuple(Enum))
        .doc("Class to define how a column should be modelled")
        .attr("CONTINUOUS", py::str("continuous"))
        .attr("CATEGORICAL", py::str("categorical"))
        .build();
}
