// Steps of the way back from generated tensors shared by the data interfaces.
#include "vantorel3/frameport/_shared/rebuilding.hpp"

#include <algorithm>
#include <cmath>

namespace vantorel::frameport {

namespace br = vantorel::bridge;

py::list codes_to_rebuild(py::handle gapprofile, py::list codes) {
    py::object proportion = py::getattr(gapprofile, "proportion_missing", py::none());
    if (proportion.is_none() || py::float_(proportion).cast<double>() < 1.0) return codes;
    py::list listed = gapprofile.attr("possible_missing_values");
    py::list indices = gapprofile.attr("missing_value_indices");
    py::list frequencies = gapprofile.attr("frequencies");
    const long long k = static_cast<long long>(py::len(listed));
    // The most frequent kind of missing value, the first of equals.
    size_t best = 0;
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
            PyList_SET_ITEM(out.ptr(), i, Py_NewRef(code));
            continue;
        }
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        PyObject *kept = (!overflow && c >= 1 && c <= k) ? code : fill.ptr();
        PyList_SET_ITEM(out.ptr(), i, Py_NewRef(kept));
    }
    return out;
}

py::list listed_for_dtype(py::list listed, const std::string &dtype) {
    static const char *const integer_names[] = {"int32", "int64", "uint32", "uint64"};
    std::string lower = dtype;
    if (!lower.empty() && (lower[0] == 'I' || lower[0] == 'U')) lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    if (std::find(std::begin(integer_names), std::end(integer_names), lower) == std::end(integer_names)) return listed;
    static br::Lazy iinfo("numpy", "iinfo");
    py::object range = iinfo(py::str(lower));
    py::object lo = range.attr("min"), hi = range.attr("max");
    py::list out;
    for (py::handle v : listed) {
        if (!PyFloat_CheckExact(v.ptr()) || !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) {
            out.append(v);
            continue;
        }
        py::object whole = py::reinterpret_steal<py::object>(PyLong_FromDouble(std::nearbyint(PyFloat_AS_DOUBLE(v.ptr()))));
        if (!whole) throw py::error_already_set();
        if (whole < lo) whole = lo;
        if (whole > hi) whole = hi;
        out.append(whole);
    }
    return out;
}

}  // namespace vantorel::frameport
