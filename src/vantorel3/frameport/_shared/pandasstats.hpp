// Column statistics of the pandas data interface read over a column's buffer
// where its layout allows: distinct values with their counts, missing counts,
// calendar parts of timestamps.
#pragma once

#include "vantorel3/frameport/_shared/pandastime.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace vantorel::frameport {

// The distinct present values of a column in order of first appearance, with
// how often each occurs: one hashing pass over the column's buffer.  Values
// are equal as pandas' hash tables take them (for floats: -0.0 equals 0.0 and
// the first of them stands for both; NaN, NaT and masked entries are absent).
struct Distinct {
    bool ok = false;             // false: a layout not read here; ask pandas
    py::array values;            // the buffer the positions index
    std::vector<int64_t> first;  // first-occurrence positions, in order
    std::vector<int64_t> counts;
    int64_t present = 0;
    int64_t missing = 0;

    // The distinct values, as an array of the buffer's type.
    py::object take() const;
};

// With `texts_only`, only python-backed string columns are read.
Distinct distinct_of(py::handle series, bool texts_only = false);

// Entries that pandas' isna flags, counted over the column's buffer when its
// layout allows; None otherwise.
py::object fast_na_count(py::handle series);
// The same count, from pandas when the buffer cannot be read.
py::object na_count(py::handle series);

// A calendar part ("second", "minute", "hour", "dow", "day", "month",
// "year") of every timestamp of a datetime64[ns] column, as pandas' datetime
// accessor gives it: int32 values, or float64 with NaN on the rows of NaT
// when the column has any.
py::object calendar_part(py::handle column, const std::string &part);

// Whether a float array holds -0.0.
bool has_negative_zero(py::handle values);

}  // namespace vantorel::frameport
