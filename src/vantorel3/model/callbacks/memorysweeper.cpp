// GarbageCollector: a full garbage collection after every tenth epoch.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(memorysweeper, m) {
    br::Module mod(m);
    py::module_ gc = py::module_::import("gc");
    py::module_ tf = py::module_::import("tensorflow");
    py::object Callback = tf.attr("keras").attr("callbacks").attr("Callback");
    py::object collect = gc.attr("collect");
    m.attr("gc") = gc;
    m.attr("tf") = tf;

    br::ClassBuilder b(mod, "GarbageCollector", py::make_tuple(Callback));
    b.doc("Keras callback that runs the garbage collector at the end of every tenth epoch, from the first on.");
    // Keras passes a 0-based epoch index.
    b.method("on_epoch_end", {"self", "epoch", br::arg("logs").def_none()}, [collect](const br::Args &a) -> py::object {
        py::handle epoch = a[1];
        // Python's % is used, so epochs 0, 10, 20 and so on collect: the first epoch, then every
        // tenth one.
        py::object rest = py::reinterpret_steal<py::object>(PyNumber_Remainder(epoch.ptr(), py::int_(10).ptr()));
        if (!rest) throw py::error_already_set();
        int zero = PyObject_RichCompareBool(rest.ptr(), py::int_(0).ptr(), Py_EQ);
        if (zero < 0) throw py::error_already_set();
        // Called with no arguments, gc.collect runs a full collection over all generations.
        if (zero) collect();
        return py::none();
    });
    b.build();
}
