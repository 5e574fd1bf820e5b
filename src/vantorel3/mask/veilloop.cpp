// The per-value loop of the masks over one pandas column: every present value
// goes through the mask's hook, missing ones are handed through untouched.
#include <vantorel/bridge.hpp>

#include "vantorel3/mask/_shared/veilcommon.hpp"

#include <vantorel/arrays.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Accepts only a numpy ndarray that is one-dimensional with dtype kind 'O', and raises a type or
// value error naming the argument otherwise.
py::array object_array(py::handle value, const char *name) {
    static br::Lazy ndarray("numpy", "ndarray");
    if (!py::isinstance(value, *ndarray)) br::raise_arg_type(name, "numpy.ndarray", value);
    py::array arr = py::reinterpret_borrow<py::array>(value);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O') br::raise_value_error(std::string(name) + " must be a one-dimensional object array");
    return br::object_array(arr);
}

// apply(hook, values, missing, exogenous) -> new object array
py::object apply(const br::Args &a) {
    py::handle hook = a[0];
    py::array values = object_array(a[1], "values");
    const py::ssize_t n = values.shape(0);

    br::CArray<bool> missing;
    // When `missing` is None, no cell is treated as missing and the hook sees every value.
    const bool has_missing = !a.is_none(2);
    if (has_missing) {
        missing = br::CArray<bool>::ensure(a[2]);
        // Lengths must match, because the boolean mask is indexed with the same position as the
        // values.
        if (!missing || missing.ndim() != 1 || missing.shape(0) != n)
            br::raise_value_error("missing must be a boolean array of the values' length");
    }
    std::vector<py::array> exo;
    for (py::handle item : a[3]) {
        // Every exogenous column must be a one-dimensional object array of the values' length,
        // because its cell at row i is passed alongside value i.
        exo.push_back(object_array(item, "exogenous"));
        if (exo.back().shape(0) != n) br::raise_value_error("exogenous columns must have the values' length");
    }

    PyObject *const *src = static_cast<PyObject *const *>(values.data());
    const bool *miss = has_missing ? missing.data() : nullptr;

    std::vector<PyObject *const *> exo_src;
    for (auto &e : exo) exo_src.push_back(static_cast<PyObject *const *>(e.data()));
    // The slot in front lets the callee briefly overwrite argv[0] under
    // PY_VECTORCALL_ARGUMENTS_OFFSET. With two exogenous columns, argv has 4 slots, call_args
    // covers the last 3, and nargs is 3.
    std::vector<PyObject *> argv(1 + exo.size() + 1, nullptr);
    PyObject **call_args = argv.data() + 1;  // one spare slot in front for PY_VECTORCALL_ARGUMENTS_OFFSET
    const size_t nargs = 1 + exo.size();

    py::array out = veil::map_objects(src, miss, n, [&](PyObject *val, py::ssize_t i) {
        call_args[0] = val;
        // A null cell, as left by an uninitialised object array, is passed as None. The arguments
        // are borrowed references that live as long as the arrays.
        for (size_t k = 0; k < exo_src.size(); ++k) call_args[1 + k] = exo_src[k][i] ? exo_src[k][i] : Py_None;
        // The hook returns a new reference, which becomes the output cell; NULL means the hook
        // raised, and that error is rethrown.
        PyObject *res = PyObject_Vectorcall(hook.ptr(), call_args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!res) throw py::error_already_set();
        return res;
    });
    return out;
}

}  // namespace

VANTOREL_MODULE(veilloop, m) {
    br::Module mod(m);
    // Without exogenous columns, the hook is called with the value alone.
    mod.def("apply", {"hook", "values", "missing", br::arg("exogenous").def(py::tuple())}, apply,
            "Calls hook(value, *row values of the exogenous columns) for every present value of an object "
            "array and returns the results as a new object array; missing values are copied unchanged.");
}
