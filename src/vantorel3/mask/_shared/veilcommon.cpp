// The mask modules' shared checks, output types and column plumbing.
#include "vantorel3/mask/_shared/veilcommon.hpp"

namespace vantorel::mask {

// Built once on first call and reused afterwards. The order is lowercase, uppercase, digits,
// space, then the remaining printable characters 33 to 126. That gives 26 + 26 + 10 + 1 + 32 = 95
// characters, each appearing once.
const std::string &default_alphabet() {
    static const std::string text = [] {
        std::string s;
        for (char c = 'a'; c <= 'z'; ++c) s += c;
        for (char c = 'A'; c <= 'Z'; ++c) s += c;
        for (char c = '0'; c <= '9'; ++c) s += c;
        s += ' ';
        // Letters and digits were already appended above, so the loop skips them and adds only
        // punctuation.
        for (int c = 33; c <= 126; ++c)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) s += char(c);
        return s;
    }();
    return text;
}

void check_ascii_in_alphabet(py::handle self, py::handle val) {
    // The ASCII test runs first, so a non-ASCII value gets the ASCII error rather than the
    // alphabet one.
    if (!br::truthy(val.attr("isascii")()))
        br::raise_value_error("Value " + br::str(val) + " contains characters not in ASCII");
    py::object alphabet = self.attr("alphabet");
    for (py::handle ch : val) {
        // Membership goes through the sequence protocol, so `alphabet` can be a string or any
        // container. A negative result is a raised error and is propagated.
        int found = PySequence_Contains(alphabet.ptr(), ch.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found)
            br::raise_value_error("Value " + br::str(val) + " contains characters not in alphabet " + br::str(alphabet));
    }
}

void refuse_setting(const std::string &setting, const std::string &problem) {
    br::raise_value_error(setting + ": " + problem);
}

py::object validate_pattern(const br::Args &a) {
    py::handle value = a[1];
    // Only an exact str passes; `a[0]` is the class and is not used.
    if (!PyUnicode_CheckExact(value.ptr())) br::raise_arg_type("value", "str", value);
    try {
        br::regex(value);
    } catch (py::error_already_set &e) {
        static br::Lazy error("re", "error");
        // Only `re.error` becomes a ValueError, chained to the original; any other exception
        // propagates unchanged.
        if (!e.matches(*error)) throw;
        py::raise_from(e, PyExc_ValueError, (br::str(value) + " is not a valid regex pattern").c_str());
        // `raise_from` only sets the interpreter's error, so this throw is what unwinds the call.
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void output_types(br::ClassBuilder &b, py::object pandas, const char *spark_type) {
    b.property("pd_output_type", [pandas](const br::Args &) -> py::object { return pandas; });
    std::string spark = spark_type;
    b.property("ps_output_type", [spark](const br::Args &) -> py::object {
        // pyspark is imported each time the property is read, not when the module loads.
        return py::module_::import("pyspark.sql.types").attr(spark.c_str())();
    });
}

void text_output_types(br::ClassBuilder &b) { output_types(b, br::builtin("object"), "StringType"); }

Column column_objects(py::handle series) {
    static br::Lazy isna("pandas", "isna");
    Column c;
    c.values = br::object_array(series.attr("to_numpy")(py::arg("dtype") = br::builtin("object")));
    // Missing cells are found by `pandas.isna` on the object values, so None, NaN, NaT and NA all
    // count.
    c.missing = br::c_array<bool>(isna(c.values));
    return c;
}

py::array new_objects(py::ssize_t n) {
    static br::Lazy empty("numpy", "empty");
    return empty(n, py::arg("dtype") = "O");
}

void put(py::array &out, py::ssize_t i, PyObject *owned) {
    PyObject **dst = static_cast<PyObject **>(out.mutable_data());
    PyObject *old = dst[i];
    // The new reference is stored before the old one is released, so the array never points at a
    // freed object. A null old entry is allowed.
    dst[i] = owned;
    Py_XDECREF(old);
}

py::array map_objects(PyObject *const *values, const bool *missing, py::ssize_t n,
                      const std::function<PyObject *(PyObject *, py::ssize_t)> &fn) {
    py::array out = new_objects(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *val = values[i] ? values[i] : Py_None;
        // Missing cells get a fresh reference to their own value, so `fn` only sees present
        // values.
        put(out, i, (missing && missing[i]) ? Py_NewRef(val) : fn(val, i));
    }
    return out;
}

py::array map_present(const Column &c, const std::function<PyObject *(PyObject *)> &fn) {
    return map_objects(c.data(), c.miss(), c.size(), [&fn](PyObject *val, py::ssize_t) { return fn(val); });
}

std::string float_text(double x) {
    // The 'r' mode gives the shortest round-trip text, and `Py_DTSF_ADD_DOT_0` keeps "3.0" from
    // becoming "3". The buffer belongs to the interpreter's allocator and is freed with
    // `PyMem_Free`.
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

}  // namespace vantorel::mask
