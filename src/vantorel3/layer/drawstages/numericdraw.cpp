// ContinuousSampling: reads a continuous head's prediction out as one value
// per row; it draws nothing.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object tf, SamplingLayer;
    std::shared_ptr<py::object> cls;  // ContinuousSampling
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Passes `sampling_name` and every other keyword straight to the base initialiser. No seed
// parameter is declared, so a `seed` keyword, if given, simply travels inside `kwargs`.
py::object construct(const br::Args &a) {
    py::handle self = a[0], sampling_name = a[1];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[2]);
    br::super_attr(*imports->cls, self, "__init__")(py::arg("sampling_name") = sampling_name, **kwargs);
    return py::none();
}

py::object call(const br::Args &a) {
    // Removes the trailing axis of size 1, for example (128, 1) becomes (128,). `tf.squeeze` with
    // axis -1 raises if that axis is larger.
    py::handle inputs = a[1];  // further arguments, a seed among them, are ignored
    return imports->tf.attr("squeeze")(inputs, py::arg("axis") = -1);
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1];
    // Only the meta's `name` is used; the layer needs nothing else from it.
    return cls(py::arg("sampling_name") = meta.attr("name"));
}

}  // namespace

VANTOREL_MODULE(numericdraw, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, py::module_::import("vantorel3.layer.drawstages.drawstage").attr("SamplingLayer"),
                          nullptr};
    m.attr("tf") = tf;
    m.attr("SamplingLayer") = imports->SamplingLayer;

    br::ClassBuilder b(mod, "ContinuousSampling", py::make_tuple(imports->SamplingLayer));
    // `construct` reads this cell when an instance is made, to call the finished class's base
    // `__init__`.
    imports->cls = b.cls_cell();
    b.doc("Sampling layer of a continuous feature: removes the last axis of the head's output, giving one\n"
          "value per row. It draws nothing.");
    b.method("__init__", {"self", "sampling_name", br::varkw()}, construct);
    // `call` accepts any extra positional or keyword arguments, a seed among them, and drops them
    // unused.
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, call,
             "Returns `inputs` without its last axis, of size 1.");
    b.classmethod("from_meta", {"cls", "meta"}, from_meta, "Builds the layer named after the meta.");
    b.build();
}
