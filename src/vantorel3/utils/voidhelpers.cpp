// NaN-aware membership, position, test and order-keeping de-duplication for
// short lists such as a column's possible missing values.  Any NaN-like value
// (a float NaN, pandas' NA and NaT, NumPy's not-a-time) matches any NaN-like
// item; None matches only None.
#include <vantorel/bridge.hpp>

#include <cmath>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Called only when raw_isna's shortcuts below cannot decide the answer.
br::Lazy pd_isna("pandas", "isna");

// pandas' isna for one object, with shortcuts for the common scalar types
// whose answer is known without asking pandas.
py::object raw_isna(py::handle value) {
    PyObject *v = value.ptr();
    // None counts as missing here, unlike in isnan_obj, so isin_impl's `present` list never holds
    // None.
    if (v == Py_None) return py::bool_(true);
    if (PyFloat_CheckExact(v)) return py::bool_(std::isnan(PyFloat_AS_DOUBLE(v)));
    // Strings, ints and bools can never be missing. bool needs its own check because
    // PyLong_CheckExact rejects bool, which is a subclass of int.
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return py::bool_(false);
    return pd_isna(value);
}

// True or False for a scalar; pandas' element-wise answer for an array-like.
py::object isnan_obj(py::handle value) {
    // None is tested before pandas is consulted and reported as not NaN-like, so callers handle
    // None on their own.
    if (value.is_none()) return py::bool_(false);
    try {
        return raw_isna(value);
    } catch (py::error_already_set &e) {
        // A TypeError raised while pandas inspects the value means "not NaN-like". Any other error
        // still propagates.
        if (e.matches(PyExc_TypeError)) return py::bool_(false);
        throw;
    }
}

bool isin_impl(py::handle value, py::handle sequence) {
    // All four flags are computed before any of them is tested.
    py::object is_nan_value = isnan_obj(value);
    bool is_any_nan_in_sequence = false;
    for (py::handle item : sequence) {
        if (br::truthy(isnan_obj(item))) {
            is_any_nan_in_sequence = true;
            break;
        }
    }
    bool is_none_value = value.is_none();
    bool is_any_none_in_sequence = false;
    for (py::handle item : sequence) {
        if (item.is_none()) {
            is_any_none_in_sequence = true;
            break;
        }
    }
    // For value nan and sequence [None, nan], both flags are set and the result is True. For value
    // None and sequence [nan], neither this line nor the next matches, so the search falls through
    // to `present`.
    if (br::truthy(is_nan_value) && is_any_nan_in_sequence) return true;
    if (is_none_value && is_any_none_in_sequence) return true;

    // Every item raw_isna flags, None included, is dropped first. NaN-like and None matches are
    // therefore decided only by the two checks above, since NaN never equals itself under ==.
    py::list present;
    for (py::handle item : sequence)
        if (!br::truthy(raw_isna(item))) present.append(item);
    // PySequence_Contains returns -1 when an item's __eq__ raises, and that error is rethrown.
    int r = PySequence_Contains(present.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object get_index_impl(py::handle value, py::handle sequence) {
    // Only items that are instances of the value's type or a subclass take part. For value 1 and
    // sequence [1.0, True, 1], the float is skipped, but True is a bool, which subclasses int, and
    // 1 == True, so the result is 1.
    py::handle value_type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
    int value_is_nan = -1;  // worked out at the first item that takes part
    // Skipped items still advance `position`, so the result indexes the whole sequence.
    Py_ssize_t position = 0;
    for (py::handle item : sequence) {
        int inst = PyObject_IsInstance(item.ptr(), value_type.ptr());
        if (inst < 0) throw py::error_already_set();
        if (inst) {
            // The NaN test on `value` runs at most once, and only if some item takes part.
            if (value_is_nan < 0) value_is_nan = br::truthy(isnan_obj(value)) ? 1 : 0;
            if (value_is_nan && br::truthy(isnan_obj(item))) return py::int_(position);
            // RichCompare returns a new reference, or NULL with an exception set.
            py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(value.ptr(), item.ptr(), Py_EQ));
            if (!eq) throw py::error_already_set();
            if (br::truthy(eq)) return py::int_(position);
        }
        ++position;
    }
    // An empty sequence, or one with no matching item, ends here with a KeyError naming both
    // arguments.
    br::raise_key_error(py::str(br::str(value) + " is not in " + br::str(sequence)));
}

}  // namespace

VANTOREL_MODULE(voidhelpers, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    m.attr("pd") = py::module_::import("pandas");
    for (const char *name : {"Any", "Callable", "Collection", "Iterable", "Sequence", "Set"})
        m.attr(name) = typing.attr(name);
    py::object Any = typing.attr("Any");
    
    mod.def("get_index",
            {br::arg("value").annotate(Any), br::arg("sequence").annotate(typing.attr("Iterable")[Any])},
            [](const br::Args &a) -> py::object { return get_index_impl(a[0], a[1]); },
            "Position of the first item of `sequence` that matches `value`.\n\n"
            "Only items of the value's own type (or a subclass of it) take part; a NaN-like\n"
            "value matches a NaN-like item. Raises KeyError when nothing matches.",
            br::builtin("int"));
    mod.def("isin",
            {br::arg("value").annotate(Any), br::arg("sequence").annotate(typing.attr("Collection")[Any])},
            [](const br::Args &a) -> py::object { return py::bool_(isin_impl(a[0], a[1])); },
            "Whether `value` is in `sequence`, where any NaN-like value matches any NaN-like\n"
            "item and None matches only None.",
            br::builtin("bool"));
    mod.def("isnan", {br::arg("value").annotate(Any)},
            [](const br::Args &a) -> py::object { return isnan_obj(a[0]); },
            "Whether `value` is NaN-like: everything that pandas counts as missing except None.",
            br::builtin("bool"));
    // For [nan, 1, nan, None, None] the result is [nan, 1, None]. The second nan meets the nan
    // already in `seen`, and the second None meets the None already there.
    mod.def("remove_nan_duplicates", {br::arg("values").annotate(typing.attr("Sequence"))},
            [](const br::Args &a) -> py::object {
                py::handle values = a[0];
                py::handle values_type = reinterpret_cast<PyObject *>(Py_TYPE(values.ptr()));
                py::set seen;
                py::list kept;
                for (py::handle item : values) {
                    if (!isin_impl(item, seen)) {
                        kept.append(item);
                        // Items must be hashable because each kept item goes into a set.
                        if (PySet_Add(seen.ptr(), item.ptr()) < 0) throw py::error_already_set();
                    }
                }
                // The kept items are passed to the input's own type, which must accept a single
                // iterable.
                return values_type(kept);
            },
            "The first occurrence of every distinct value, in order, as the input's type;\n"
            "all NaN-like values count as one value.",
            typing.attr("Sequence"));
}
