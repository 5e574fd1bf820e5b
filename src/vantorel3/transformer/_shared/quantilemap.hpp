// The forward map of the quantile transformer as one table lookup per
// element, shared by a transformer mapping its own column and by a
// collection mapping several like columns at once.
//
// The map of a value x is the mean of the piecewise-linear interpolation
// through (quantile, reference) and of its mirror image (through the
// reversed, negated points, at -x), which puts a value on tied quantiles in
// the middle of the tie.  Which segment each of the two uses depends on b,
// the number of quantiles below x, and on whether x equals the quantile at
// b; so the slopes and intercepts of both, for every (b, on a quantile), fit
// in one table read with a single gather.
//
// Every step is a search, a gather or an exactly rounded element-wise
// operation: an element's result depends neither on the other elements nor
// on its place in the tensor, so the rows of several columns can go through
// as one tensor.  (The normal quantile function that maps the probabilities
// afterwards is not such an operation: its vectorised and scalar code paths
// may differ in the last bit, so it runs on each column's own batch.)
#pragma once

#include <vantorel/bridge.hpp>

namespace encoding {

namespace py = pybind11;

// The tables of the forward map of one transformer, worked out once:
//   points: the quantiles with the last repeated (n + 1 entries, the
//     quantiles' dtype), indexed by the number of quantiles below a value;
//   segments: float64 [2 (n + 1), 4], row 2 b + e holding the slope and
//     intercept of the map and of its mirror image for a value with b
//     quantiles below it, equal to the quantile at b (e = 1) or not (e = 0).
// `slopes` and `intercepts` are the map's per-segment tables (entry u for an
// upper index u), `mirrored_*` those of the mirror image, all float64.
// Returns (points, segments).
py::tuple forward_segments(py::handle quantiles, py::handle slopes, py::handle intercepts,
                           py::handle mirrored_slopes, py::handle mirrored_intercepts);

// 0.5 (map - mirror image) of rows of values, in float64.
//   x_search: [k, N], the values in the dtype of the quantiles searched;
//   x64: [k, N], the values as float64 (may be x_search itself);
//   search: [k, n], the quantiles of each row, ascending;
//   points, segments: the tables above, rows of several transformers
//     concatenated (row r's entries start at r (n + 1) and 2 r (n + 1));
//   row_offsets: [k, 1] int32 holding r (n + 1), or None for a single row.
py::object forward_interpolation(py::handle x_search, py::handle x64, py::handle search, py::handle points,
                                 py::handle segments, py::handle row_offsets);

}  // namespace encoding
