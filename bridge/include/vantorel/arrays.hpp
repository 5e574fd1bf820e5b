// NumPy buffers read and written by position.
//
// A NumPy array need not be laid out as one contiguous run: a reversed or
// sliced view, a Fortran-ordered array or a column of a row-major 2-D block
// steps through memory with strides of its own.  Code that walks a buffer
// with a plain pointer asks for a C-ordered array of the element type it
// reads first: the very array when it already is one (no copy), a converted
// contiguous copy otherwise.  (pybind11's `unchecked` accessors honour
// strides and may read any array as it stands.)
#pragma once

#include <pybind11/numpy.h>

namespace vantorel::bridge {

namespace py = pybind11;

// A C-ordered NumPy array of T.
template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// `obj` (an array, or anything NumPy reads as one) as a C-ordered array of T.
template <typename T>
CArray<T> c_array(py::handle obj) {
    return CArray<T>(py::reinterpret_borrow<py::object>(obj));
}

// `obj` as a C-ordered object array: its entries are PyObject pointers,
// borrowed from the array.
inline CArray<PyObject *> object_array(py::handle obj) { return c_array<PyObject *>(obj); }

}  // namespace vantorel::bridge
