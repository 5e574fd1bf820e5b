// What the two frequency-weighted cross-entropy losses share: the per-row
// weighting by the rarity of each row's class, and their config.
#pragma once

#include <vantorel/bridge.hpp>

#include <string>

namespace vantorel3::loss::rarity {

namespace py = pybind11;
namespace br = vantorel::bridge;

// The float conversion of a multiplier, the interpreter's own (its errors too).
inline py::object to_float(py::handle multiplier) {
    PyObject *value = PyNumber_Float(multiplier.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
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
    return entropy * weight * self.attr("multiplier");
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

}  // namespace vantorel3::loss::rarity
