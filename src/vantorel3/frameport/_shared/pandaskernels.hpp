// The column kernels of the pandas data interface, over NumPy buffers:
// time arithmetic as pandas does it, a column's values read once from its
// buffer, the missing-value codes of every entry, the values fed to the model
// with missing values replaced, generated seconds turned back into
// nanoseconds, and column statistics (distinct values with their counts,
// missing counts, calendar parts of timestamps).
#pragma once

#include <vantorel/arrays.hpp>
#include <vantorel/bridge.hpp>

#include "vantorel3/utils/_shared/civildate.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::frameport {

namespace py = pybind11;
namespace br = vantorel::bridge;

// ---------------------------------------------------------------- time

using vantorel::utils::kNaT;

// The pandas and NumPy modules.
py::object pandas();
py::object numpy();

// Python's round(x, 6) for a double: the nearest double to the decimal
// rounding (half to even) of the exact value of x to six places.
double round6(double x);
// Nanoseconds divided by 10^9, rounded once to the nearest double (ties to
// even), as the interpreter's true division of two integers gives it.
double ns_over_1e9(int64_t ns);
// Seconds of a timestamp as pandas' Timestamp.timestamp gives them.
double ts_seconds(int64_t ns);
// Seconds of a duration as pandas' Timedelta.total_seconds gives them.
double td_seconds(int64_t ns);
// Nanoseconds from seconds, as pandas reads a float number of seconds; a
// value outside the nanosecond range (NaT excluded) is refused with a value
// error.
int64_t seconds_to_ns(double x);

// pandas' NaT, or a NumPy datetime64 or timedelta64 that is not a time.
bool is_nat_object(PyObject *v);
// A float NaN (the interpreter's float or a subclass), a NumPy NaT or
// pandas' NaT: values that equal nothing and always carry code 1.
bool is_nan_or_nat(PyObject *v);

// -------------------------------------------------------------- columns

// Sets a column of a frame.  pandas reads a low reference count on the frame
// as chained assignment and warns; the frame here is a local object, so hold
// a few references while the item is set.
void set_column(py::handle frame, py::handle label, py::handle value);

// The name of a series' dtype, and whether it is one of the two nanosecond
// time dtypes ("datetime64[ns]", "timedelta64[ns]").
std::string dtype_name(py::handle series);
bool is_time_name(const std::string &name);

// How a column's values are laid out, read once per column.
struct ColumnData {
    enum Kind { Float, Int, Time, Masked, Object } kind;
    py::array values;        // Float: float64; Int / Time / Masked-int: int64; Masked-float: float64; Object: object
    py::array mask;          // Masked: bool
    bool masked_float = false;
    bool unsigned_ints = false;  // Int / Masked-int: the int64 values hold uint64 bits
    py::object numpy_dtype;  // the dtype of the numpy values (before widening)
};

ColumnData read_column(py::handle series);

// The missing-value code of every entry: 1 for a NaN or NaT, else the map's
// entry for the value, else 0.
py::array_t<int64_t> codes_of(const ColumnData &c, py::handle repr_map);
// The code of one value, by the same rule.
py::object map_missing_value(py::handle value, py::handle repr_map);

// The values that pandas' notna accepts, in order.
std::vector<py::object> non_nan(py::handle values);

// The column fed to the model with its missing values replaced; timestamps
// and durations as float seconds.  `replacement` is the dtype's neutral value.
py::object fed_values(py::handle series, const ColumnData &c, const std::vector<py::object> &listed,
                      py::handle replacement, bool replace, const std::string &dtype);

// A list of generated values (seconds, or values put back for missing rows)
// as nanoseconds.
py::array_t<int64_t> list_to_ns(py::handle values, bool datetime);

// ------------------------------------------------------ missing markers

// The first entry of an object column that pandas counts as missing (None,
// a NaN, a NaT, pandas' NA, ...), the very object the column holds; a null
// object when the column has none.
py::object first_missing(py::handle series);
// A new object column: the values of `series` with every missing entry
// (None, a float NaN, a NaT, pandas' NA) replaced by `marker`.
py::object with_missing_marker(py::handle series, py::handle marker);

// Whether a list of possible missing values holds a missing marker (None,
// pandas' NA, a NaN of any float type or a NaT): what a missing cell of a
// kind the list lacks is coded as.
bool lists_missing_marker(py::handle values);
// The kind of a column's first missing cell, as the refusal of a missing
// value its metas do not list names it: "NaN", "NaT" or "a null value"
// (None, pandas' NA, a masked entry); null when the column has none.  One
// pass over the column's buffer where its layout allows, pandas' count
// otherwise.
const char *missing_cell_kind(py::handle series);

// ----------------------------------------------------------- statistics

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

// A duration column (timedelta64[ns]) as the whole seconds the model is fed
// for it (its seconds cut toward zero), as a nullable Int64 column with the
// same index and name; NaT becomes a missing entry.
py::object whole_seconds(py::handle series);
// One duration (a timedelta of any kind) as those whole seconds.
int64_t whole_seconds_of(py::handle duration);

// The infinities a float column holds, as the values that stand for them
// among its possible missing values: inf first, then -inf, each only when
// the column holds it.  Empty for a column of any other kind.
std::vector<py::object> infinities_of(py::handle series);

}  // namespace vantorel::frameport
