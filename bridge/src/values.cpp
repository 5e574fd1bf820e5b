// Small value helpers: raisers, truth tests, key access, built-in types,
// regular expressions and the pydantic fields and checks of validated records.
#include "vantorel/bridge.hpp"

namespace vantorel::bridge {

// Sets the pending Python exception and throws error_already_set, so pybind11 hands that exception
// back to Python; it never returns.
void raise_error(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    // PyObject_IsTrue gives -1 when __bool__ or __len__ raises; that error is thrown rather than
    // read as false.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object get_key(py::handle mapping, const char *key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    // PyObject_GetItem returns a new reference, hence the steal below; a missing key leaves its
    // KeyError pending, which is thrown.
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object type_object() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type)); }

py::object str_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)); }

py::object optional(py::handle type) {
    // Kept in a function-local static, so each call reuses the same object; indexing it builds
    // Optional[type].
    static Lazy Optional("typing", "Optional");
    return Optional.get()[type];
}

py::object regex(py::handle pattern) {
    static Lazy compile("re", "compile");
    return compile(pattern);
}

py::object field(py::object default_value, const char *description, py::dict extra) {
    static Lazy Field("pydantic", "Field");
    // A non-null description replaces any "description" already in extra.
    if (description) extra["description"] = description;
    return Field(std::move(default_value), **extra);
}

py::object field_check(py::object fn, const char *field_name, bool allow_reuse) {
    static Lazy validator("pydantic", "validator");
    return validator(field_name, py::arg("allow_reuse") = allow_reuse)(fn);
}

py::object root_check(py::object fn, bool allow_reuse) {
    static Lazy root_validator("pydantic", "root_validator");
    // skip_on_failure=True: the root check is skipped once any field has failed validation.
    return root_validator(py::arg("skip_on_failure") = true, py::arg("allow_reuse") = allow_reuse)(fn);
}

}  // namespace vantorel::bridge
