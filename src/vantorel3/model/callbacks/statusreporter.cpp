// ProgressManager: training progress on standard output, one line rewritten
// in place per epoch or per batch, and a closing line when a fit ends.
#include <vantorel/bridge.hpp>

#include <cmath>
#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object Callback, print, format;
};
Imports *imp = nullptr;

// The six spinner frames, U+280F U+281B U+2839 U+283C U+2836 U+2827.
const char *const kFrames = "\u280f\u281b\u2839\u283c\u2836\u2827";

// verbose <op> level, compared as Python compares them.
bool verbose_is(py::handle self, int op, long level) {
    py::object v = self.attr("verbose");
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(level).ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// "epoch " and the 1-based epoch index, right-aligned in two characters.
py::object epoch_text(py::handle self) {
    py::object shown = py::object(self.attr("_epoch")) + py::int_(1);
    return py::str("epoch ") + imp->format(shown, "2d");
}

// "<monitor>=<value>" with two decimals, left-aligned in four characters.
py::object metric_text(py::handle self, py::handle logs) {
    py::object monitor = self.attr("monitor");
    py::object value = py::reinterpret_borrow<py::object>(logs)[monitor];
    return py::str(monitor) + py::str("=") + imp->format(value, "<4.2f");
}

void write(const py::object &line) { imp->print(line, py::arg("sep") = "", py::arg("end") = ""); }

py::object init(const br::Args &a) {
    py::handle self = a[0], monitor = a[1], verbose = a[2];
    imp->Callback.attr("__init__")(self);
    self.attr("monitor") = monitor;
    self.attr("_epoch") = py::int_(0);
    self.attr("verbose") = verbose;
    return py::none();
}

py::object on_epoch_begin(const br::Args &a) {
    py::handle self = a[0], epoch = a[1];
    self.attr("_epoch") = epoch;
    return py::none();
}

py::object on_train_batch_end(const br::Args &a) {
    py::handle self = a[0], logs = a[2];
    if (!verbose_is(self, Py_GT, 1)) return py::none();
    py::object iterations = self.attr("model").attr("optimizer").attr("iterations");
    // The optimizer's step counter as a number: its value read first, since
    // under a distribution strategy the counter is a distributed variable,
    // which int() does not take.
    if (py::hasattr(iterations, "numpy")) iterations = iterations.attr("numpy")();
    py::object step = py::reinterpret_steal<py::object>(PyNumber_Long(iterations.ptr()));
    if (!step) throw py::error_already_set();
    py::object frame = py::reinterpret_steal<py::object>(PyNumber_Remainder(step.ptr(), py::int_(6).ptr()));
    if (!frame) throw py::error_already_set();
    py::object graphic = py::str(kFrames)[frame];
    py::object loss = metric_text(self, logs);
    py::object epoch = epoch_text(self);
    write(py::str("\r") + graphic + py::str(" Training ") + epoch + py::str(" ") + loss + py::str("  "));
    return py::none();
}

py::object on_epoch_end(const br::Args &a) {
    py::handle self = a[0], logs = a[2];
    if (!verbose_is(self, Py_EQ, 1)) return py::none();
    py::object loss = metric_text(self, logs);
    py::object epoch = epoch_text(self);
    write(py::str("\rTraining ") + epoch + py::str(" ") + loss + py::str("  "));
    return py::none();
}

// Whether the last logged value of the monitored metric is a number that is
// not finite: a training that ends so has not succeeded.
bool ended_not_finite(py::handle self, py::handle logs) {
    if (!PyDict_Check(logs.ptr())) return false;
    PyObject *value = PyDict_GetItemWithError(logs.ptr(), py::object(self.attr("monitor")).ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return !std::isfinite(x);
}

py::object on_train_end(const br::Args &a) {
    py::handle self = a[0], logs = a[1];
    imp->Callback.attr("on_train_end")(self, py::arg("logs") = logs);
    if (!verbose_is(self, Py_GT, 0)) return py::none();
    // Over a loss that is not finite only the progress line is closed.
    imp->print(py::str(ended_not_finite(self, logs) ? "" : "\nTraining Complete."));
    return py::none();
}

}  // namespace

VANTOREL_MODULE(statusreporter, m) {
    br::Module mod(m);
    py::module_ builtins = py::module_::import("builtins");
    py::module_ tf = py::module_::import("tensorflow");
    imp = new Imports{tf.attr("keras").attr("callbacks").attr("Callback"), builtins.attr("print"),
                      builtins.attr("format")};
    m.attr("tf") = tf;

    br::ClassBuilder b(mod, "ProgressManager", py::make_tuple(imp->Callback));
    b.doc("Keras callback that reports training progress on standard output.\n\n"
          "Args:\n"
          "    monitor: the logged metric to show, e.g. \"loss\".\n"
          "    verbose: 0 silent, 1 minor (one line per epoch) and 2 full detailed output\n"
          "        (one line per batch).");
    b.method("__init__",
             {"self", br::arg("monitor").is(&PyUnicode_Type).def(py::str("loss")),
              br::arg("verbose").is(&PyLong_Type).def(py::int_(1))},
             init);
    b.method("on_epoch_begin", {"self", "epoch", br::arg("logs").def_none()}, on_epoch_begin,
             "Remembers the index of the epoch that starts.");
    b.method("on_train_batch_end", {"self", "batch", br::arg("logs").def_none()}, on_train_batch_end,
             "With verbose above 1, rewrites the progress line with a spinner frame.");
    b.method("on_epoch_end", {"self", "epoch", br::arg("logs").def_none()}, on_epoch_end,
             "With verbose 1, rewrites the progress line.");
    b.method("on_train_end", {"self", br::arg("logs").def_none()}, on_train_end,
             "Writes the closing line when verbose is above 0, unless the monitored value ended not finite.");
    b.build();
}
