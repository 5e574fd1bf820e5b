// Time arithmetic of the pandas data interface: timestamps and durations in
// nanoseconds as pandas and NumPy store them, their seconds as pandas gives
// them, and the missing-time markers.
#pragma once

#include <vantorel/bridge.hpp>

#include "vantorel3/utils/_shared/civildate.hpp"

#include <cstdint>

namespace vantorel::frameport {

namespace py = pybind11;
namespace br = vantorel::bridge;

using vantorel::utils::kNaT;

// The pandas and NumPy modules.
py::object pandas();
py::object numpy();

// Python's round(x, 6) for a double: the nearest double to the decimal
// rounding (half to even) of the exact value of x to six places.
double round6(double x);
// Seconds of a timestamp as pandas' Timestamp.timestamp gives them.
double ts_seconds(int64_t ns);
// Seconds of a duration as pandas' Timedelta.total_seconds gives them.
double td_seconds(int64_t ns);
// Nanoseconds from seconds, as pandas reads a float number of seconds.
int64_t seconds_to_ns(double x);

// pandas' NaT, or a NumPy datetime64 or timedelta64 that is not a time.
bool is_nat_object(PyObject *v);
// A float NaN (the interpreter's float or a subclass), a NumPy NaT or
// pandas' NaT: values that equal nothing and always carry code 1.
bool is_nan_or_nat(PyObject *v);

}  // namespace vantorel::frameport
