// What the models' modules share: mapping look-ups with the mapping's own
// error, Python truth, and a model's name or its class's default.
#pragma once

#include <vantorel/bridge.hpp>

namespace vantorel3::model::support {

namespace py = pybind11;

// mapping[key], raising the mapping's own error (a KeyError carrying the key).
inline py::object item(py::handle mapping, py::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

inline py::object item(py::handle mapping, const char *key) { return item(mapping, py::str(key)); }

// bool(value), as Python decides it.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The given name, or the default when it is None or empty.
inline py::object name_or(py::handle name, const char *fallback) {
    if (name.is_none() || !truthy(name)) return py::str(fallback);
    return py::reinterpret_borrow<py::object>(name);
}

}  // namespace vantorel3::model::support
