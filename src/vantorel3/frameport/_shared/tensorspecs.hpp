// The output signature of a data interface's training batches, shared by the
// data interfaces: one tensor spec per column, and an int32 spec for the
// missing-value indicator column of every column whose meta has one.
#pragma once

#include <vantorel/bridge.hpp>

namespace vantorel::frameport {

namespace py = pybind11;

// The shape of a column's tensors: a scalar without a batch size (None),
// else [batch_size].
py::object batch_shape(py::handle batch_size);

// Enters the TensorSpec of column `name` (its tensors of `dtype`) into
// `signature`, and the TensorSpec of its indicator column when `meta` has a missing-value meta.
void add_column_spec(py::dict &signature, py::handle shape, py::handle name, py::handle dtype, py::handle meta);

}  // namespace vantorel::frameport
