// The model type a model override names, read alike by the transformer
// collections (which pass the enumerated column through) and by the model
// factory (which builds the model): an override's "type" is either the type's
// name or a model schema class, whose "type" field holds that name.
#pragma once

#include <vantorel/bridge.hpp>

namespace encoding {

namespace py = pybind11;

// The name of the model type that `type` names: the text itself, or the
// default of a schema class's "type" field.  None for anything else.
inline py::object override_model_type(py::handle type) {
    if (PyUnicode_Check(type.ptr())) return py::reinterpret_borrow<py::object>(type);
    if (!PyType_Check(type.ptr())) return py::none();
    py::object fields = py::getattr(type, "__fields__", py::none());
    if (!PyDict_Check(fields.ptr())) return py::none();
    PyObject *field = PyDict_GetItemWithError(fields.ptr(), py::str("type").ptr());
    if (!field) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(field).attr("default");
}

}  // namespace encoding
