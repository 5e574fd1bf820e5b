// Steps of the way back from generated tensors shared by the data interfaces.
#include "vantorel3/frameport/_shared/rebuilding.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace vantorel::frameport {

namespace br = vantorel::bridge;

// Changes the codes only for a column whose profile says every row was missing (proportion_missing
// at least 1): each code from 1 to k, the number of listed values, is kept, and every other code
// becomes the index of the most frequent kind. With k = 2, indices [1, 2] and frequencies [0.3,
// 0.7], the codes [0, 1, 5] become [2, 1, 2].
py::list codes_to_rebuild(py::handle gapprofile, py::list codes) {
    py::object proportion = py::getattr(gapprofile, "proportion_missing", py::none());
    if (proportion.is_none() || py::float_(proportion).cast<double>() < 1.0) return codes;
    py::list listed = gapprofile.attr("possible_missing_values");
    py::list indices = gapprofile.attr("missing_value_indices");
    py::list frequencies = gapprofile.attr("frequencies");
    const long long k = static_cast<long long>(py::len(listed));
    // The most frequent kind of missing value, the first of equals.
    size_t best = 0;
    // Only a strictly greater frequency replaces the current best, so the first of equal
    // frequencies wins.
    for (size_t i = 1; i < std::min(py::len(frequencies), py::len(indices)); ++i)
        if (frequencies[i].cast<double>() > frequencies[best].cast<double>()) best = i;
    py::object fill = indices[best];
    const long long fill_code = fill.cast<long long>();
    if (fill_code < 1 || fill_code > k) return codes;  // a meta built by hand that names no listed value
    const Py_ssize_t n = PyList_GET_SIZE(codes.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *code = PyList_GET_ITEM(codes.ptr(), i);
        if (!PyLong_CheckExact(code)) {  // left for the imputation to refuse
            // PyList_SET_ITEM steals a reference, so each stored item gets a new one.
            PyList_SET_ITEM(out.ptr(), i, Py_NewRef(code));
            continue;
        }
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A code too large for a long long sets `overflow` and is replaced by the fill, like any
        // other code outside 1..k.
        PyObject *kept = (!overflow && c >= 1 && c <= k) ? code : fill.ptr();
        PyList_SET_ITEM(out.ptr(), i, Py_NewRef(kept));
    }
    return out;
}

namespace {

br::Lazy iinfo("numpy", "iinfo"), finfo("numpy", "finfo");

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A number as a value of an integer type whose range `range` (NumPy's iinfo)
// gives: a finite float as the nearest integer, and a number beyond the range
// as its nearer end.
py::object saturated(py::handle number, py::handle range) {
    py::object out = py::reinterpret_borrow<py::object>(number);
    if (PyFloat_Check(out.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(out.ptr()))) {
        out = py::reinterpret_steal<py::object>(PyLong_FromDouble(std::nearbyint(PyFloat_AS_DOUBLE(out.ptr()))));
        if (!out) throw py::error_already_set();
    }
    py::object lo = range.attr("min"), hi = range.attr("max");
    if (less(out, lo)) return lo;
    if (less(hi, out)) return hi;
    return out;
}

// A value as the number it stands for (NumPy scalars as the interpreter's),
// or a null object: booleans, texts, times and NaN are no numbers here.
py::object as_number(py::handle v) {
    static br::Lazy np_number("numpy", "number");
    // bool is tested before int because the interpreter's bool is a subclass of int.
    if (PyBool_Check(v.ptr())) return py::object();
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyFloat_Check(v.ptr()))
        return std::isnan(PyFloat_AS_DOUBLE(v.ptr())) ? py::object() : py::reinterpret_borrow<py::object>(v);
    // A NumPy scalar is unwrapped with item() and checked again, so a NumPy float64 NaN is
    // rejected like a plain NaN.
    if (PyObject_IsInstance(v.ptr(), np_number.get().ptr()) == 1) return as_number(v.attr("item")());
    return py::object();
}

void widen(Span &span, py::handle v) {
    py::object number = as_number(v);
    if (!number) return;
    // A null end is taken by the first number; after that each end only moves outward.
    if (!span.lo || less(number, span.lo)) span.lo = number;
    if (!span.hi || less(span.hi, number)) span.hi = number;
}

}  // namespace

// For the four integer dtypes, named in either case ("Int32" is treated as "int32"), each exact
// finite float among the listed values becomes a saturated integer of that dtype; every other
// value, and every other dtype, is passed through unchanged.
py::list listed_for_dtype(py::list listed, const std::string &dtype) {
    static const char *const integer_names[] = {"int32", "int64", "uint32", "uint64"};
    std::string lower = dtype;
    if (!lower.empty() && (lower[0] == 'I' || lower[0] == 'U')) lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    if (std::find(std::begin(integer_names), std::end(integer_names), lower) == std::end(integer_names)) return listed;
    py::object range = iinfo(py::str(lower));
    py::list out;
    for (py::handle v : listed) {
        const bool finite_float = PyFloat_CheckExact(v.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
        out.append(finite_float ? saturated(v, range) : py::reinterpret_borrow<py::object>(v));
    }
    return out;
}

// The span covers every number the generator can emit for the meta: its quantiles, its categories
// and its possible missing values, with non-numbers skipped.
Span generated_span(py::handle meta) {
    Span span;
    py::object quantiles = py::getattr(meta, "quantiles_", py::none());
    if (!quantiles.is_none())
        for (py::handle q : quantiles) widen(span, q);
    py::object categories = py::getattr(meta, "categories", py::none());
    if (!categories.is_none())
        for (py::handle c : categories) widen(span, c);
    py::object gap = py::getattr(meta, "gapprofile", py::none());
    if (!gap.is_none())
        for (py::handle v : gap.attr("possible_missing_values")) widen(span, v);
    if (!span) return span;
    py::object type = py::getattr(meta, "observed_dtype_", py::none());
    std::string name = type.is_none() ? "" : br::str(type.attr("value"));
    // For int32 and int64 the ends are rounded and clamped as generated integers would be.
    if (name == "int32" || name == "int64") {
        // Generated integers are rounded from the quantiles' floats.
        py::object range = iinfo(py::str(name));
        span.lo = saturated(span.lo, range);
        span.hi = saturated(span.hi, range);
    }
    return span;
}

// For integer kinds both ends must lie inside the dtype's iinfo range. For float kinds each end's
// magnitude must not exceed finfo max, and infinities always fit; a span reaching 1e40 does not
// fit float32. Any other kind always fits.
bool span_fits(const Span &span, py::handle numpy_dtype) {
    if (!span) return true;
    const char kind = br::str(numpy_dtype.attr("kind"))[0];
    if (kind == 'i' || kind == 'u') {
        py::object range = iinfo(numpy_dtype);
        return !less(span.lo, range.attr("min")) && !less(range.attr("max"), span.hi);
    }
    if (kind == 'f') {
        py::object top = py::float_(finfo(numpy_dtype).attr("max"));
        auto fits = [&](py::handle v) {
            double x = py::float_(py::reinterpret_borrow<py::object>(v));
            return std::isinf(x) || !less(top, py::float_(std::fabs(x)));
        };
        return fits(span.lo) && fits(span.hi);
    }
    return true;
}

std::string unheld_text(const Span &span) {
    // The ends are compared for equality by two less-than tests, so 3 and 3.0 count as one value
    // and the text names it alone.
    std::string values = !less(span.lo, span.hi) && !less(span.hi, span.lo)
                             ? br::repr(span.lo)
                             : "from " + br::repr(span.lo) + " to " + br::repr(span.hi);
    return "cannot hold the values the synthesizer generates for it, " + values;
}

}  // namespace vantorel::frameport
