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

}  // namespace vantorel::frameport
