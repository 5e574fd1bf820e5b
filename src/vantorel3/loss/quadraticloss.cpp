// MeanSquaredError: the framework's per-row mean squared error, scaled by a
// constant multiplier.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Filled at the end of module init and borrowed by `init` and `call` to reach the Keras base
// class.
py::handle cls;  // the class, set once it is built and kept for the life of the process

// `multiplier` is taken out before the remaining keywords (reduction, name) go to the Keras base.
// The base ignores it, so the config carries no multiplier.
py::object init(const br::Args &a) {
    py::handle self = a[0], multiplier = a[1], kwargs = a[2];
    br::super_attr(cls, self, "__init__")(**py::reinterpret_borrow<py::dict>(kwargs));
    self.attr("multiplier") = multiplier;
    return py::none();
}

// The base `call` gives each row's mean squared error over the last axis. Example: y_true [[1, 3]]
// and y_pred [[0, 1]] give (1 + 4) / 2 = 2.5, which becomes 12.5 with a multiplier of 5.0.
py::object call(const br::Args &a) {
    py::handle self = a[0], y_true = a[1], y_pred = a[2];
    py::object rows = br::super_attr(cls, self, "call")(py::arg("y_true") = y_true, py::arg("y_pred") = y_pred);
    return rows * self.attr("multiplier");
}

}  // namespace

VANTOREL_MODULE(quadraticloss, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;

    py::object Base = tf.attr("keras").attr("losses").attr("MeanSquaredError");
    br::ClassBuilder b(mod, "MeanSquaredError", py::make_tuple(Base));
    b.doc("The framework's mean squared error of each row, multiplied by `multiplier`.\n"
          "\n"
          "Args:\n"
          "    multiplier: factor applied to every row's value.\n"
          "    **kwargs: arguments of the framework's MeanSquaredError (reduction, name).\n"
          "\n"
          "The config is the framework's and holds no multiplier.");
    b.method("__init__", {"self", br::arg("multiplier").def(py::float_(1.0)), br::varkw()}, init);
    b.method("call", {"self", "y_true", "y_pred"}, call, "The scaled mean squared error of every row.");
    // `release` hands over the built class's reference without decrementing it, so the borrowed
    // handle stays valid for the life of the process.
    cls = b.build().release();
}
