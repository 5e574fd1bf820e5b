// What the mask modules share: the mask base and the record library's
// helpers, the default alphabet, and the column plumbing of the native column
// kernels (object arrays in, object arrays out, missing cells copied through).
#pragma once

#include <vantorel/bridge.hpp>

#include <pybind11/numpy.h>

#include <string>

namespace veil {

namespace br = vantorel::bridge;
namespace py = pybind11;

// Every printable ASCII character once: a-z, A-Z, 0-9, space, punctuation.
inline const std::string &default_alphabet() {
    static const std::string text = [] {
        std::string s;
        for (char c = 'a'; c <= 'z'; ++c) s += c;
        for (char c = 'A'; c <= 'Z'; ++c) s += c;
        for (char c = '0'; c <= '9'; ++c) s += c;
        s += ' ';
        for (int c = 33; c <= 126; ++c)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) s += char(c);
        return s;
    }();
    return text;
}

inline py::object mask_base() { return py::module_::import("vantorel3.mask.mask").attr("Mask"); }
inline py::module_ pydantic() { return py::module_::import("pydantic"); }
inline py::module_ typing() { return py::module_::import("typing"); }
inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// A compiled regular expression (the `re` module's own pattern object).
inline py::object regex(py::handle pattern) {
    static br::Lazy make("re", "compile");
    return make(pattern);
}

// A value of an alphabet-bound mask must be ASCII and drawn from the mask's
// alphabet.
inline void check_ascii_in_alphabet(py::handle self, py::handle val) {
    if (!py::object(val.attr("isascii")()).cast<bool>())
        br::raise_value_error("Value " + br::str(val) + " contains characters not in ASCII");
    py::object alphabet = self.attr("alphabet");
    for (py::handle ch : val) {
        int found = PySequence_Contains(alphabet.ptr(), ch.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found)
            br::raise_value_error("Value " + br::str(val) + " contains characters not in alphabet " + br::str(alphabet));
    }
}

// Field check of a regular-expression pattern (cls, value): the text must
// be a valid pattern.
inline py::object validate_pattern(const br::Args &a) {
    if (!PyUnicode_CheckExact(a[1].ptr())) br::raise_arg_type("value", "str", a[1]);
    try {
        regex(a[1]);
    } catch (py::error_already_set &e) {
        static br::Lazy error("re", "error");
        if (!e.matches(*error)) throw;
        py::raise_from(e, PyExc_ValueError, (br::str(a[1]) + " is not a valid regex pattern").c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(a[1]);
}

// Masks whose output is text: object values in pandas, strings in Spark.
inline void text_output_types(br::ClassBuilder &b) {
    b.property("pd_output_type", [](const br::Args &) -> py::object { return builtin("object"); });
    b.property("ps_output_type", [](const br::Args &) -> py::object {
        static br::Lazy string_type("pyspark.sql.types", "StringType");
        return string_type();
    });
}

inline py::object optional(py::handle type) { return typing().attr("Optional")[type]; }

// pydantic.Field(default, description=...) with optional extra keywords.
inline py::object field(py::object default_value, const char *description, py::kwargs extra = py::kwargs()) {
    extra["description"] = py::str(description);
    return pydantic().attr("Field")(default_value, **extra);
}

// Registers `fn` as a field validator of `name`.
inline py::object field_validator(py::object fn, const char *name) {
    return pydantic().attr("validator")(name)(fn);
}

// Registers `fn` as a whole-record check that runs after the field checks.
inline py::object record_check(py::object fn) {
    return pydantic().attr("root_validator")(py::arg("skip_on_failure") = true)(fn);
}

// A record check's assertion failure (raised whatever the interpreter's -O).
[[noreturn]] inline void fail_assert(const std::string &message) {
    PyErr_SetString(PyExc_AssertionError, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_exc(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A 1-D contiguous object array of a pandas column's values, with its mask of
// missing cells (None, NaN, NaT, NA).
struct Column {
    py::array values;
    py::array_t<bool> missing;
    py::ssize_t size() const { return values.shape(0); }
    PyObject *const *data() const { return static_cast<PyObject *const *>(values.data()); }
    const bool *miss() const { return missing.data(); }
};

inline Column column_objects(py::handle series) {
    static br::Lazy isna("pandas", "isna");
    static br::Lazy ascontiguous("numpy", "ascontiguousarray");
    Column c;
    c.values = ascontiguous(series.attr("to_numpy")(py::arg("dtype") = builtin("object")));
    c.missing = py::array_t<bool>::ensure(ascontiguous(isna(c.values), py::arg("dtype") = "bool"));
    return c;
}

inline py::array new_objects(py::ssize_t n) {
    static br::Lazy empty("numpy", "empty");
    return empty(n, py::arg("dtype") = "O");
}

inline void put(py::array &out, py::ssize_t i, PyObject *owned) {
    PyObject **dst = static_cast<PyObject **>(out.mutable_data());
    PyObject *old = dst[i];
    dst[i] = owned;
    Py_XDECREF(old);
}

// Applies `fn(value) -> new reference` to every present value of a column.
template <typename Fn>
py::array map_present(const Column &c, Fn &&fn) {
    const py::ssize_t n = c.size();
    py::array out = new_objects(n);
    PyObject *const *src = c.data();
    const bool *miss = c.miss();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *val = src[i] ? src[i] : Py_None;
        put(out, i, miss[i] ? Py_NewRef(val) : fn(val));
    }
    return out;
}

// Text of a float as the interpreter writes it (shortest round-trip form).
inline std::string float_text(double x) {
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

}  // namespace veil
