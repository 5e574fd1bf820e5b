// What the latent engine and its blocks share: building and calling a chain
// of Keras sub-layers, their configs, and the seeded kernel initialiser.
#pragma once

#include <vantorel/bridge.hpp>

#include <initializer_list>
#include <string>
#include <vector>

namespace vantorel3::layer::engine {

namespace py = pybind11;

// A module's import kept for the life of the process (a handle that never
// drops its reference, so nothing is released after the interpreter ends).
inline py::handle keep(py::object o) { return o.release(); }

// Sets an attribute past the framework's tracking, as object.__setattr__
// does: the layer holds the very object given (a plain list stays a list, not
// the framework's tracking wrapper), so configs report it as it was passed.
inline void set_untracked(py::handle obj, const char *name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// A repetition count given as an exact int: 0 when it is 0 or negative; a
// count beyond 64 bits is refused with a value error rather than attempted.
inline long long count_of(py::handle n, const char *arg) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0)
        vantorel::bridge::raise_value_error(std::string(arg) + " is too large: " + vantorel::bridge::str(n));
    return overflow < 0 || value < 0 ? 0 : value;
}

// Builds every layer of `layers` in order, each for the running shape, passed
// as the keyword input_shape; after each build the running shape becomes that
// layer's compute_output_shape of it.  With `shape_after_last` false the last
// layer is only built.  Returns the running shape.
inline py::object build_chain(py::handle layers, py::object shape, bool shape_after_last = true) {
    // Read through iteration: the framework's tracking list is a list subclass
    // whose own list storage stays empty.
    std::vector<py::object> items;
    for (py::handle layer : layers) items.push_back(py::reinterpret_borrow<py::object>(layer));
    const size_t n = items.size();
    for (size_t i = 0; i < n; ++i) {
        py::handle layer = items[i];
        layer.attr("build")(py::arg("input_shape") = shape);
        if (i + 1 < n || shape_after_last) shape = layer.attr("compute_output_shape")(py::arg("input_shape") = shape);
    }
    return shape;
}

// Calls every layer of `layers` in order on the running tensor alone (no
// training flag: the layers follow the framework's call context).  Returns
// the last result, `x` itself when there are no layers.
inline py::object call_chain(py::handle layers, py::object x) {
    for (py::handle layer : layers) x = layer(x);
    return x;
}

// The call of a layer made of the chain in its attribute `layers`: the chain
// on the inputs; further arguments are ignored.
inline py::object call_layers(const vantorel::bridge::Args &a) {
    py::handle self = a[0], inputs = a[1];
    return call_chain(self.attr("layers"), py::reinterpret_borrow<py::object>(inputs));
}

// The build of a layer made of the chain in its attribute `layers`: every
// layer of it, each for the output shape of the one before.
inline py::object build_layers(const vantorel::bridge::Args &a) {
    py::handle self = a[0], input_shape = a[1];
    build_chain(self.attr("layers"), py::reinterpret_borrow<py::object>(input_shape));
    return py::none();
}

// The config of the base of `cls` (its get_config on `self`) with the
// attributes `keys` of `self` added under their names, in this order.
inline py::dict config_with(py::handle cls, py::handle self, std::initializer_list<const char *> keys) {
    py::dict config = vantorel::bridge::super_attr(cls, self, "get_config")();
    for (const char *key : keys) config[key] = self.attr(key);
    return config;
}

// A Glorot normal kernel initialiser seeded with a fresh value of the
// package's seed function, looked up on `utils` at every call so that the
// seeds follow the standard generator (and whatever stands in for it).
inline py::object seeded_glorot_normal(py::handle keras, py::handle utils) {
    py::object seed = utils.attr("get_random_seed")();
    return keras.attr("initializers").attr("glorot_normal")(py::arg("seed") = seed);
}

}  // namespace vantorel3::layer::engine
