/*
 * Builds the forward map's lookup tables once per transformer and evaluates the map on each call
 * with one search and one gather. forward_segments converts the per-segment slope and intercept
 * tensors to float64 arrays and fills one row for every pair of below-count and on-a-quantile
 * flag. forward_interpolation then uses a lower-bound search to get the below-count, compares the
 * value with the point at that count to set the flag, and reads both linear pieces from the row
 * found.
 */
#include "vantorel3/transformer/_shared/quantilemap.hpp"

#include "vantorel3/transformer/_shared/encoding.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

namespace encoding {

namespace {

// The length of the run of equal quantiles starting at each position.
std::vector<long long> tie_runs(py::handle quantiles) {
    // The quantiles must be an eager tensor; they come back as a Python list so that ties are
    // found by Python equality.
    py::list values = quantiles.attr("numpy")().attr("tolist")();
    const size_t n = py::len(values);
    std::vector<long long> run(n, 1);
    // Walks backwards from the second-to-last entry: quantiles [1, 2, 2, 3] give runs [1, 2, 1,
    // 1].
    for (size_t k = n - 1; k-- > 0;)
        if (values[k + 1].equal(values[k])) run[k] = run[k + 1] + 1;
    return run;
}

py::array_t<double> float64_array(py::handle tensor) {
    // forcecast converts any numeric dtype into a C-contiguous float64 array.
    return py::array_t<double, py::array::c_style | py::array::forcecast>(tensor.attr("numpy")());
}

}  // namespace

py::tuple forward_segments(py::handle quantiles, py::handle slopes, py::handle intercepts,
                           py::handle mirrored_slopes, py::handle mirrored_intercepts) {
    const auto &tf = encoding::tf();
    const long long n = py::len(quantiles);
    const std::vector<long long> runs = tie_runs(quantiles);
    auto s1 = float64_array(slopes), i1 = float64_array(intercepts);
    auto s2 = float64_array(mirrored_slopes), i2 = float64_array(mirrored_intercepts);
    py::array_t<double> table({2 * (n + 1), 4LL});
    auto out = table.mutable_unchecked<2>();
    auto a = s1.unchecked<1>(), b = i1.unchecked<1>(), c = s2.unchecked<1>(), d = i2.unchecked<1>();
    for (long long below = 0; below <= n; ++below) {
        // A value above every quantile (below = n) reuses the segment of the last upper index, n -
        // 1.
        const long long upper = std::min(below, n - 1);
        for (long long on = 0; on <= 1; ++on) {
            // Quantiles at or below the value: those below and its run of
            // ties; the mirror image's upper index counts those above.  A
            // value above every quantile is on none (row 2 n + 1 is unused).
            const long long at_or_below = below + (on ? runs[upper] : 0);
            // With quantiles [1, 2, 2, 3] and x = 2: below = 1 and on = 1 give 1 + 2 = 3 at or
            // below, so the mirrored index is 4 - 3 = 1.
            const long long mirrored = std::clamp(n - at_or_below, 0LL, n - 1);
            const long long row = 2 * below + on;
            out(row, 0) = a(upper);
            out(row, 1) = b(upper);
            out(row, 2) = c(mirrored);
            out(row, 3) = d(mirrored);
        }
    }
    // Indices 0 to n, with the last capped at n - 1, give n + 1 points that repeat the last
    // quantile, so a below-count of n still gathers a point.
    py::object last = tf.minimum(tf.range(n + 1, py::arg("dtype") = tf.int32), py::int_(n - 1));
    return py::make_tuple(tf.gather(quantiles, last), tf.constant(table, py::arg("dtype") = tf.float64));
}

py::object forward_interpolation(py::handle x_search, py::handle x64, py::handle search, py::handle points,
                                 py::handle segments, py::handle row_offsets) {
    const auto &tf = encoding::tf();
    py::object below =
        tf.LowerBound(py::arg("sorted_inputs") = search, py::arg("values") = x_search, py::arg("out_type") = tf.int32);
    // The offset moves each row's count into that row's block of the concatenated points.
    if (!row_offsets.is_none()) below = below + row_offsets;
    py::object on = tf.cast(tf.equal(tf.gather(points, below), x_search), tf.int32);
    // Adding below twice doubles the offset too: r (n + 1) becomes 2 r (n + 1), the start of row r
    // in segments, and the flag selects between row 2 b and row 2 b + 1.
    py::object key = below + below + on;
    py::list parts = tf.unstack(tf.gather(segments, key), py::arg("num") = 4, py::arg("axis") = -1);
    py::object slope = parts[0], intercept = parts[1], mirrored_slope = parts[2], mirrored_intercept = parts[3];
    py::object x = py::reinterpret_borrow<py::object>(x64);
    py::object forward = slope * x + intercept;
    // The mirror image runs through the reversed, negated points, so it is evaluated at -x.
    py::object mirrored = mirrored_slope * -x + mirrored_intercept;
    return py::float_(0.5) * (forward - mirrored);
}

}  // namespace encoding
