// Time arithmetic of the pandas data interface.
#include "vantorel3/frameport/_shared/pandastime.hpp"

#include <cmath>

namespace vantorel::frameport {

using vantorel::utils::floor_div;

py::object pandas() {
    static br::Lazy module("pandas");
    return py::reinterpret_borrow<py::object>(module.get());
}

py::object numpy() {
    static br::Lazy module("numpy");
    return py::reinterpret_borrow<py::object>(module.get());
}

// Python's round(x, 6) for a double: the nearest double to the decimal
// rounding (half to even) of the exact value of x to six places.
double round6(double x) {
    if (!std::isfinite(x) || x == 0.0) return x;
    int e;
    double mant = std::frexp(x, &e);                // x = mant * 2^e, 0.5 <= |mant| < 1
    int64_t m = static_cast<int64_t>(std::ldexp(mant, 53));  // exact
    int shift = 53 - e;                              // x = m / 2^shift
    if (shift <= 0) return x;                        // an integer already
    if (shift >= 100) return x * 0.0;
    __int128 p = static_cast<__int128>(m) * 1000000;
    bool neg = p < 0;
    if (neg) p = -p;
    __int128 q = p >> shift;
    __int128 r = p - (q << shift);
    __int128 half = static_cast<__int128>(1) << (shift - 1);
    if (r > half || (r == half && (q & 1))) ++q;
    if (q >= (static_cast<__int128>(1) << 53)) return x;
    double k = static_cast<double>(static_cast<int64_t>(q));
    double out = k / 1e6;
    return neg ? -out : out;
}

// Seconds of a timestamp as pandas' Timestamp.timestamp gives them.
double ts_seconds(int64_t ns) { return round6(static_cast<double>(ns) / 1e9); }

double td_seconds(int64_t ns) {
    int64_t us = floor_div(ns, 1000);
    int64_t days = floor_div(us, 86400000000LL);
    int64_t rem = us - days * 86400000000LL;
    int64_t secs = rem / 1000000, micros = rem % 1000000;
    return static_cast<double>(days * 86400 + secs) + static_cast<double>(micros) / 1e6;
}

// Nanoseconds from seconds, as pandas reads a float number of seconds.
int64_t seconds_to_ns(double x) {
    double base = std::trunc(x);
    if (!(std::fabs(base) < 9.2e9)) br::raise_value_error("Value " + std::to_string(x) + " seconds is out of bounds for nanoseconds");
    double frac = x - base;
    return static_cast<int64_t>(base) * 1000000000LL + static_cast<int64_t>(std::llround(frac * 1e9));
}

bool is_nat_object(PyObject *v) {
    static PyObject *NaT = pandas().attr("NaT").ptr();
    if (v == NaT) return true;
    static PyObject *dt64 = numpy().attr("datetime64").ptr();
    static PyObject *td64 = numpy().attr("timedelta64").ptr();
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(dt64)) ||
        PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(td64))) {
        return br::truthy(numpy().attr("isnat")(py::handle(v)));
    }
    return false;
}

// A float NaN (the interpreter's float or a subclass), a NumPy NaT or
// pandas' NaT: values that equal nothing and always carry code 1.
bool is_nan_or_nat(PyObject *v) {
    if (PyUnicode_CheckExact(v)) return false;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    return is_nat_object(v);
}

}  // namespace vantorel::frameport
