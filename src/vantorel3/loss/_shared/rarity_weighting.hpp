// What the two frequency-weighted cross-entropy losses share: the per-row
// weighting by the rarity of each row's class, their constructor, their
// config and the methods they define.
#pragma once

#include <vantorel/bridge.hpp>

#include <functional>
#include <memory>
#include <string>

namespace vantorel3::loss::rarity {

namespace py = pybind11;
namespace br = vantorel::bridge;

// What one loss class holds for the life of the process: tensorflow, its own
// cross-entropy function, and the class itself once built.
struct Kind {
    py::handle tf, cross_entropy;
    std::shared_ptr<py::object> cls;
};

// A multiplier as a float: the conversion of a number (anything with a
// float or an integer conversion), with the interpreter's own errors.  Text is
// not a number here, even where it would parse as one.
inline py::object to_float(py::handle multiplier) {
    const double value = PyFloat_AsDouble(multiplier.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(value);
}

// The class of every row, the position of its largest target.  Targets with
// more classes than the loss has frequencies are refused first: a gather past
// the end would be an error on one device and a weight of 1000 on another.
// The class count is read from the static shape when it is known, so the check
// costs nothing per step; otherwise the graph asserts it before the lookup.
inline py::object row_classes(py::handle tf, py::handle frequencies_tensor, py::handle y_true) {
    const long long held = py::int_(frequencies_tensor.attr("shape")[py::int_(0)]).cast<long long>();
    auto message = [held](const std::string &count) {
        return "The loss holds " + std::to_string(held) + " class frequencies, fewer than the " + count +
               " classes of its targets; every class needs a frequency.";
    };
    py::object argmax = tf.attr("argmax");
    py::object shape = y_true.attr("shape");
    py::object rank = shape.attr("rank");
    if (!rank.is_none()) {
        if (rank.cast<long long>() == 0) return argmax(y_true, py::arg("axis") = -1);  // refused by the lookup itself
        py::object classes = shape[py::int_(-1)];
        if (!classes.is_none()) {
            const long long count = classes.cast<long long>();
            if (count > held) br::raise_value_error(message(std::to_string(count)));
            return argmax(y_true, py::arg("axis") = -1);
        }
    }
    py::object check = tf.attr("debugging").attr("assert_less_equal")(
        tf.attr("shape")(y_true)[py::int_(-1)], py::int_(held), py::arg("message") = message("given"));
    if (check.is_none()) return argmax(y_true, py::arg("axis") = -1);  // eager: checked already
    py::object after = tf.attr("control_dependencies")(py::make_tuple(check));
    after.attr("__enter__")();
    py::object classes;
    try {
        classes = argmax(y_true, py::arg("axis") = -1);
    } catch (...) {
        after.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    after.attr("__exit__")(py::none(), py::none(), py::none());
    return classes;
}

// One value per row: the cross-entropy of the row times sqrt(1 / max(f, 1e-6)),
// f the frequency of the row's class, times the loss's multiplier.
inline py::object weighted_rows(py::handle tf, py::handle self, py::handle y_true_in, py::handle y_pred,
                                py::handle cross_entropy) {
    py::object y_true = tf.attr("convert_to_tensor")(y_true_in);
    py::object frequencies = self.attr("frequencies_tensor");
    py::object classes = row_classes(tf, frequencies, y_true);
    py::object row_frequency = tf.attr("gather")(frequencies, classes);
    py::object floor = tf.attr("maximum")(py::arg("x") = row_frequency, py::arg("y") = 1e-6);
    py::object weight = tf.attr("sqrt")(py::float_(1.0) / floor);
    py::object entropy = cross_entropy(py::arg("y_true") = y_true, py::arg("y_pred") = y_pred,
                                       py::arg("from_logits") = self.attr("from_logits"));
    // The weights are float32; the entropy has the predictions' dtype.
    return entropy * tf.attr("cast")(weight, entropy.attr("dtype")) * self.attr("multiplier");
}

// The end of a loss's constructor, once its multiplier is read (and, where the
// loss checks them, its frequencies): the name must be an exact str or None,
// the framework's loss is initialised, then the arguments are stored.
// `frequencies()` is called twice, for the list the loss reports and then for
// the values of its tensor, which is made once.
inline void finish_init(const Kind &kind, py::handle self, py::handle reduction, py::handle name,
                        py::handle from_logits, py::handle factor, const std::function<py::object()> &frequencies) {
    br::check_exact(name, &PyUnicode_Type, "name", true);
    br::super_attr(*kind.cls, self, "__init__")(reduction, name);
    self.attr("frequencies") = frequencies();
    self.attr("frequencies_tensor") =
        kind.tf.attr("constant")(frequencies(), py::arg("dtype") = kind.tf.attr("float32"));
    self.attr("from_logits") = from_logits;
    self.attr("multiplier") = factor;
}

// The framework's loss config followed by the loss's own arguments.
inline py::object get_config(py::handle cls, py::handle self) {
    py::dict config = br::super_attr(cls, self, "get_config")();
    for (const char *key : {"frequencies", "from_logits", "multiplier"}) config[key] = self.attr(key);
    return config;
}

// A new loss of class `klass` from exactly the five keys of a config, read in
// this order (a missing one is a key error naming it); other keys are ignored.
inline py::object from_config(py::handle klass, py::handle config) {
    py::dict kwargs;
    for (const char *key : {"name", "reduction", "frequencies", "from_logits", "multiplier"})
        kwargs[key] = config[py::str(key)];
    return klass(**kwargs);
}

// Defines, in this order, the loss's `__init__` (`init`, with the frequencies
// annotated `frequencies_type`, then reduction AUTO, name None, from_logits
// False and multiplier 1.0), `call`, `get_config` and `from_config`; the class
// that `b` builds becomes `kind.cls`.
inline void define_loss(br::ClassBuilder &b, Kind &kind, py::handle losses, py::object frequencies_type,
                        br::Impl init) {
    kind.cls = b.cls_cell();
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    const Kind *k = &kind;
    b.method("__init__",
             {"self", br::arg("frequencies").annotate(std::move(frequencies_type)),
              br::arg("reduction").def(losses.attr("Reduction").attr("AUTO")),
              br::arg("name").def_none().annotate(typing.attr("Optional")[builtins.attr("str")]),
              br::arg("from_logits").def(py::bool_(false)), br::arg("multiplier").def(py::float_(1.0))},
             std::move(init));
    b.method(
        "call", {"self", "y_true", "y_pred"},
        [k](const br::Args &a) { return weighted_rows(k->tf, a[0], a[1], a[2], k->cross_entropy); },
        "The weighted cross-entropy of every row.");
    b.method(
        "get_config", {"self"}, [k](const br::Args &a) { return get_config(*k->cls, a[0]); },
        "The framework's loss config with \"frequencies\", \"from_logits\" and \"multiplier\".");
    b.classmethod(
        "from_config", {"cls", "config"}, [](const br::Args &a) { return from_config(a[0], a[1]); },
        "A new loss from the five keys of a config; other keys are ignored.");
}

}  // namespace vantorel3::loss::rarity
