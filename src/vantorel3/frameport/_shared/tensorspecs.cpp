// The output signature of a data interface's training batches.
#include "vantorel3/frameport/_shared/tensorspecs.hpp"

namespace vantorel::frameport {

namespace br = vantorel::bridge;

// A None batch size gives an empty list, the scalar shape; any other value, zero or negative
// included, goes into a one-element tuple as given.
py::object batch_shape(py::handle batch_size) {
    if (batch_size.is_none()) return py::list();
    return py::make_tuple(batch_size);
}

void add_column_spec(py::dict &signature, py::handle shape, py::handle name, py::handle dtype, py::handle meta) {
    static br::Lazy TensorSpec("tensorflow", "TensorSpec");
    static br::Lazy int32("tensorflow", "int32");
    signature[name] = TensorSpec(py::arg("shape") = shape, py::arg("dtype") = dtype);
    // The indicator spec takes the column's shape but always the int32 dtype, and it is entered
    // under the missing-value meta's own name.
    py::object gap = meta.attr("gapprofile");
    if (!gap.is_none()) signature[gap.attr("name")] = TensorSpec(py::arg("shape") = shape, py::arg("dtype") = *int32);
}

}  // namespace vantorel::frameport
