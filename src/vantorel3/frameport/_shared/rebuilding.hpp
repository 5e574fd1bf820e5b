// Steps of the way back from generated tensors that both data interfaces
// take before they put missing values back from the indicator codes.
#pragma once

#include <vantorel/bridge.hpp>

#include <string>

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

// The numbers the synthesizer can give back for a column, as its metas tell
// them: the ends of its quantiles (generated values stay between them), its
// categories that are numbers, and the numbers listed among its missing
// values (a heavily repeated value, an infinity).  The model holds a column
// of integers in the meta's integer type, so its numbers stay within that
// type's range.  `lo` and `hi` are null when the metas name no number.
struct Span {
    py::object lo, hi;
    explicit operator bool() const { return static_cast<bool>(lo); }
};
Span generated_span(py::handle meta);

// Whether a numeric NumPy dtype holds every number of a span: an integer
// dtype by its range, a float dtype by its largest finite value (infinities
// are values of every float dtype).
bool span_fits(const Span &span, py::handle numpy_dtype);

// How a refusal says that a type does not hold a (non-empty) span: "cannot
// hold the values the synthesizer generates for it, from <lo> to <hi>" (or
// the one number).
std::string unheld_text(const Span &span);

}  // namespace vantorel::frameport
