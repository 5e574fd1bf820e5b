// Steps of the way back from generated tensors that both data interfaces
// take before they put missing values back from the indicator codes.
#pragma once

#include <vantorel/bridge.hpp>

namespace vantorel::frameport {

namespace py = pybind11;

// The codes of a column's indicator as `from_tensors` reads them.  A column
// that was missing on every row of its table (its missing-value meta's
// proportion is 1) has no present value to give back: every code that names
// no listed missing value becomes the code of the most frequent one.  Any
// other column's codes are returned as they are.
py::list codes_to_rebuild(py::handle gapprofile, py::list codes);

// A column's listed missing values as values of its integer dtype (a NumPy or
// pandas dtype name such as "int64" or "Int32"): a finite float (a quantile
// spike, listed as the float the quantiles gave) becomes the nearest integer,
// saturated at the ends of the dtype's range, since a float64 near 2^63 lies
// beyond int64.  Anything else, and every value of a column of another dtype,
// is kept as it is.
py::list listed_for_dtype(py::list listed, const std::string &dtype);

}  // namespace vantorel::frameport
