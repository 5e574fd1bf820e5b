// What the models' modules share: look-ups by any key with the mapping's own
// error, and a model's name or its class's default.
#pragma once

#include <vantorel/bridge.hpp>

namespace vantorel::model {

namespace py = pybind11;

// mapping[key] for a key of any type (br::get_key takes text keys), raising
// the mapping's own error (a KeyError carrying the key).
inline py::object item(py::handle mapping, py::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// The given name, or the default when it is None or empty.
inline py::object name_or(py::handle name, const char *fallback) {
    if (name.is_none() || !bridge::truthy(name)) return py::str(fallback);
    return py::reinterpret_borrow<py::object>(name);
}

}  // namespace vantorel::model
