// Steps of the way back from generated tensors shared by the data interfaces.
#include "vantorel3/frameport/_shared/rebuilding.hpp"

#include <algorithm>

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

}  // namespace vantorel::frameport
