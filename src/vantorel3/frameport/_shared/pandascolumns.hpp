// Column views of the pandas data interface: a column's values read once
// from its buffer, the missing-value codes of every entry, the values fed to
// the model with missing values replaced, and generated seconds turned back
// into nanoseconds.
#pragma once

#include "vantorel3/frameport/_shared/pandastime.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace vantorel::frameport {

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

}  // namespace vantorel::frameport
