// Turns a batch of row records into one dictionary of column lists, the shape
// in which row-by-row producers hand a batch to TensorFlow.
#include <vantorel/bridge.hpp>

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Appends value to the list held at acc[key], creating that list the first time the key is seen,
// so every key ends with one list holding its values in arrival order.
void append_to(PyObject *acc, PyObject *key, PyObject *value) {
    // PyDict_GetItemWithError returns null both when the key is absent and when hashing or
    // comparing the key raised, so the error indicator is what tells the two cases apart.
    PyObject *column = PyDict_GetItemWithError(acc, key);  // borrowed
    if (!column) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object fresh = py::reinterpret_steal<py::object>(PyList_New(0));
        if (!fresh || PyDict_SetItem(acc, key, fresh.ptr()) < 0) throw py::error_already_set();
        // Once stored, the dictionary holds its own reference, so this borrowed pointer stays
        // valid after fresh is released at the end of the block.
        column = fresh.ptr();  // the accumulator keeps it alive
    }
    if (PyList_Append(column, value) < 0) throw py::error_already_set();
}

// Unpacks one entry of a record's items into a key and a value, as a
// two-target assignment does.
void unpack_pair(py::handle entry, py::object &key, py::object &value) {
    // An exact two-element tuple, the usual shape of a dict's items, is split directly without
    // creating an iterator.
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
        value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
        return;
    }
    // Any other entry is unpacked by iterating it, so a two-element list or another iterable of
    // two values works too.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(entry.ptr()));
    if (!it) {
        // Only a TypeError from a non-iterable entry is reworded, for example "cannot unpack
        // non-iterable int object"; any other error from getting the iterator propagates
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            br::raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(entry.ptr())->tp_name +
                                 " object");
        }
        throw py::error_already_set();
    }
    py::object got[2];
    // Exactly two values are drawn; if the iterator ends early, i is how many it gave, so a
    // one-element entry reports "got 1".
    for (int i = 0; i < 2; ++i) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            br::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        got[i] = py::reinterpret_steal<py::object>(next);
    }
    // A third value means the entry is too long; the surplus item is released before the error is
    // raised.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        br::raise_value_error("too many values to unpack (expected 2)");
    }
    // A null from PyIter_Next can also mean the iterator raised instead of ending, and that error
    // is passed on rather than taken for the end.
    if (PyErr_Occurred()) throw py::error_already_set();
    key = std::move(got[0]);
    value = std::move(got[1]);
}

}  // namespace

VANTOREL_MODULE(aggregate, m) {
    br::Module mod(m);
    py::module_ ty = py::module_::import("typing");
    m.attr("ty") = ty;
    py::object K = ty.attr("TypeVar")("K");
    py::object V = ty.attr("TypeVar")("V");
    m.attr("K") = K;
    m.attr("V") = V;

    // records must be a list of records; its annotation uses K and V so the result reads as
    // Dict[K, List[V]].
    mod.def("aggregate_records",
            {br::arg("records").is(&PyList_Type).annotate(ty.attr("List")[ty.attr("Dict")[py::make_tuple(K, V)]])},
            [](const br::Args &a) -> py::object {
                py::list records = py::reinterpret_borrow<py::list>(a[0]);
                py::dict acc;
                // The list may change under us (a record's items() can run any code).
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
                    // An owned reference keeps the record alive even if the list drops it while
                    // its entries are read.
                    py::object record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(records.ptr(), i));
                    // Exact dicts are walked directly; dict subclasses and other mappings go
                    // through their own items().
                    if (PyDict_CheckExact(record.ptr())) {
                        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(record.ptr());
                        PyObject *key, *value;
                        while (true) {
                            // Hashing or comparing a key inside append_to can run code that grows
                            // or shrinks the record, and this check then raises the same error a
                            // Python loop over the dict would.
                            if (PyDict_GET_SIZE(record.ptr()) != size) {
                                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                                throw py::error_already_set();
                            }
                            if (!PyDict_Next(record.ptr(), &pos, &key, &value)) break;
                            // Owned references keep the key and value alive even if the record
                            // drops them during append_to.
                            py::object k = py::reinterpret_borrow<py::object>(key);
                            py::object v = py::reinterpret_borrow<py::object>(value);
                            append_to(acc.ptr(), k.ptr(), v.ptr());
                        }
                    } else {
                        py::object items = record.attr("items")();
                        py::object key, value;
                        for (py::handle entry : items) {
                            unpack_pair(entry, key, value);
                            append_to(acc.ptr(), key.ptr(), value.ptr());
                        }
                    }
                }
                // For [{"a": 1}, {"a": 2, "b": 3}] this gives {"a": [1, 2], "b": [3]}; lists are
                // not padded for records that lack a key, and an empty list gives {}.
                return acc;
            },
            "Aggregates a list of records (dictionaries) into one dictionary of lists.\n\n"
            "Each key maps to the values of the records that have it, in record order.",
            ty.attr("Dict")[py::make_tuple(K, ty.attr("List")[V])]);
}
