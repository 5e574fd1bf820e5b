// The column kernels of the pandas data interface.
#include "vantorel3/frameport/_shared/pandaskernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vantorel::frameport {

using vantorel::utils::floor_div;

// ---------------------------------------------------------------- time

py::object pandas() {
    // The pandas module, held in a function-local static; each call hands out a new reference.
    static br::Lazy module("pandas");
    return py::reinterpret_borrow<py::object>(module.get());
}

py::object numpy() {
    // The numpy module, held the same way as pandas().
    static br::Lazy module("numpy");
    return py::reinterpret_borrow<py::object>(module.get());
}

// Python's round(x, 6) for a double: the nearest double to the decimal
// rounding (half to even) of the exact value of x to six places.
double round6(double x) {
    // NaN, the infinities and both zeros come back unchanged, so -0.0 keeps its sign.
    if (!std::isfinite(x) || x == 0.0) return x;
    int e;
    double mant = std::frexp(x, &e);                // x = mant * 2^e, 0.5 <= |mant| < 1
    int64_t m = static_cast<int64_t>(std::ldexp(mant, 53));  // exact
    int shift = 53 - e;                              // x = m / 2^shift
    if (shift <= 0) return x;                        // an integer already
    // shift >= 100 means |x| < 2^-47, far below the rounding half-step of 5e-7, so the result is a
    // zero with x's sign.
    if (shift >= 100) return x * 0.0;
    // p = m * 10^6 is exact in 128 bits (m < 2^53, 10^6 < 2^20); q and r split p by 2^shift, so x
    // * 10^6 = q + r / 2^shift exactly.
    __int128 p = static_cast<__int128>(m) * 1000000;
    // The magnitude is rounded and the sign put back at the end, so ties round the same way on
    // both sides of zero.
    bool neg = p < 0;
    if (neg) p = -p;
    __int128 q = p >> shift;
    __int128 r = p - (q << shift);
    __int128 half = static_cast<__int128>(1) << (shift - 1);
    // Half to even: x = 0.0078125 (2^-7) gives m = 2^52 and shift 59, so x * 10^6 = 7812.5 with r
    // exactly half; q = 7812 is even and stays, giving 0.007812 as Python does.
    if (r > half || (r == half && (q & 1))) ++q;
    // q >= 2^53, i.e. |x| of about 9.007e9 or more, returns x unrounded, since k below is exact
    // only under 2^53.
    if (q >= (static_cast<__int128>(1) << 53)) return x;
    double k = static_cast<double>(static_cast<int64_t>(q));
    // k and 1e6 are both exact, so this one division gives the double nearest the decimal result.
    double out = k / 1e6;
    return neg ? -out : out;
}

double ns_over_1e9(int64_t ns) {
    // Zero returns early, since __builtin_clzll is undefined for 0.
    if (ns == 0) return 0.0;
    const bool neg = ns < 0;
    // The magnitude is taken in unsigned arithmetic, so INT64_MIN negates without overflow.
    const uint64_t a = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    // a * 2^k / 10^9 with 56 or 57 bits before the point: round it to 53.
    const int k = 86 - (64 - __builtin_clzll(a));
    // num < 2^86 fits in 128 bits; sticky records whether the division dropped a non-zero
    // remainder, which decides exact-half cases below.
    const unsigned __int128 num = static_cast<unsigned __int128>(a) << k;
    const unsigned __int128 q = num / 1000000000U;
    const bool sticky = num % 1000000000U != 0;
    // qbits is the bit length of q, read from its high or low 64-bit half.
    const int qbits = 128 - (static_cast<uint64_t>(q >> 64) ? __builtin_clzll(static_cast<uint64_t>(q >> 64))
                                                               : 64 + __builtin_clzll(static_cast<uint64_t>(q)));
    // shift is 3 or 4: the low bits of q beyond 53 are rounded off.
    int shift = qbits - 53;
    uint64_t m = static_cast<uint64_t>(q >> shift);
    const uint64_t rest = static_cast<uint64_t>(q) & ((uint64_t(1) << shift) - 1), half = uint64_t(1) << (shift - 1);
    // A remainder above half rounds up; an exact half rounds up when the division lost something
    // (then the true value lies above half) or when m is odd.
    if (rest > half || (rest == half && (sticky || (m & 1)))) ++m;
    // Rounding 2^53 - 1 up carries into a 54th bit; halving m and raising shift keeps the value
    // with 53 bits.
    if (m == (uint64_t(1) << 53)) m >>= 1, ++shift;
    // The result is m * 2^(shift - k), rounded once, e.g. ns 1500000000 gives exactly 1.5.
    const double out = std::ldexp(static_cast<double>(m), shift - k);
    return neg ? -out : out;
}

// Seconds of a timestamp as pandas' Timestamp.timestamp gives them:
// round(value / 10^9, 6), the quotient rounded once.
double ts_seconds(int64_t ns) { return round6(ns_over_1e9(ns)); }

// ns is cut to whole microseconds first, dropping any sub-microsecond part; the day split keeps
// the whole seconds an integer before a single float addition of the micros, e.g. 90061000001500
// ns gives 1 day, 3661 s and 1 us, so 90061.000001.
double td_seconds(int64_t ns) {
    int64_t us = floor_div(ns, 1000);
    int64_t days = floor_div(us, 86400000000LL);
    int64_t rem = us - days * 86400000000LL;
    int64_t secs = rem / 1000000, micros = rem % 1000000;
    return static_cast<double>(days * 86400 + secs) + static_cast<double>(micros) / 1e6;
}

namespace {

// The message carries the caller's text of the seconds: seconds_to_ns passes std::to_string(x),
// list_to_ns the int's str followed by ".000000".
[[noreturn]] void out_of_ns_bounds(const std::string &seconds) {
    br::raise_value_error("Value " + seconds + " seconds is out of bounds for nanoseconds");
}

// Whether a count of nanoseconds is a time pandas holds (INT64_MIN is NaT).
bool in_ns_range(__int128 ns) { return ns >= -static_cast<__int128>(INT64_MAX) && ns <= INT64_MAX; }

}  // namespace

// Nanoseconds from seconds, as pandas reads a float number of seconds.
int64_t seconds_to_ns(double x) {
    // Beyond 10^10 seconds no value is in range, and the whole seconds of
    // any other fit 64 bits.
    if (!(std::fabs(x) < 1e10)) out_of_ns_bounds(std::to_string(x));
    // Whole and fractional seconds are split so the whole part scales exactly in 128 bits; only
    // the fraction goes through a rounded product.
    double base = std::trunc(x);
    double frac = x - base;
    // The fraction keeps x's sign and llround rounds half away from zero: 1.5 gives 10^9 +
    // 500000000, and -1.5 gives -10^9 - 500000000.
    __int128 ns = static_cast<__int128>(static_cast<int64_t>(base)) * 1000000000 + std::llround(frac * 1e9);
    // Results beyond INT64_MAX in size are refused; INT64_MIN is refused too, as NaT.
    if (!in_ns_range(ns)) out_of_ns_bounds(std::to_string(x));
    return static_cast<int64_t>(ns);
}

// The statics below are looked up on the first call only and kept for the process.
bool is_nat_object(PyObject *v) {
    static PyObject *NaT = pandas().attr("NaT").ptr();
    if (v == NaT) return true;
    static PyObject *dt64 = numpy().attr("datetime64").ptr();
    static PyObject *td64 = numpy().attr("timedelta64").ptr();
    // NumPy datetime64 and timedelta64 scalars, subclasses included, count only when numpy.isnat
    // says so.
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(dt64)) ||
        PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(td64))) {
        return br::truthy(numpy().attr("isnat")(py::handle(v)));
    }
    // Everything else, float NaN included, is not a NaT here.
    return false;
}

// A float NaN (the interpreter's float or a subclass), a NumPy NaT or
// pandas' NaT: values that equal nothing and always carry code 1.
bool is_nan_or_nat(PyObject *v) {
    // An exact str is ruled out first, without calling into pandas or numpy.
    if (PyUnicode_CheckExact(v)) return false;
    // Floats and their subclasses, NumPy float64 scalars among them, are tested directly; a
    // float32 NaN is not a PyFloat and is not caught here.
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    return is_nat_object(v);
}

// -------------------------------------------------------------- columns

// Sets a column of a frame.  pandas reads a low reference count on the frame
// as chained assignment and warns; the frame here is a local object, so hold
// a few references while the item is set.
void set_column(py::handle frame, py::handle label, py::handle value) {
    // Three owning references to the frame hold its count up while the item is set and are
    // released on either exit path.
    py::object hold1 = py::reinterpret_borrow<py::object>(frame), hold2 = hold1, hold3 = hold1;
    if (PyObject_SetItem(frame.ptr(), label.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// dtype.name as a std::string.
std::string dtype_name(py::handle series) { return br::str(series.attr("dtype").attr("name")); }

// Only the exact nanosecond names; other units and timezone-qualified names give false.
bool is_time_name(const std::string &name) { return name == "datetime64[ns]" || name == "timedelta64[ns]"; }

namespace {

// pandas.notna, datetime.datetime, datetime.timedelta and numbers.Number for this unit; the last
// three serve as isinstance classes through get().
br::Lazy pd_notna("pandas", "notna");
br::Lazy py_datetime("datetime", "datetime");
br::Lazy py_timedelta("datetime", "timedelta");
br::Lazy numbers_Number("numbers", "Number");


// None, pandas' NA, a NaN of any float type or a NaT.
bool is_missing_marker(PyObject *v, PyObject *NA) {
    // None, pandas' NA, a float NaN and any NaT are markers without further checks.
    if (v == Py_None || v == NA || is_nan_or_nat(v)) return true;
    // Exact str, exact int and bool are never markers and skip the isinstance call.
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return false;
    // Non-numbers and complex values are not markers; PyErr_Clear drops any error the isinstance
    // check left.
    if (PyObject_IsInstance(v, numbers_Number.get().ptr()) != 1 || PyComplex_Check(v)) {
        PyErr_Clear();
        return false;
    }
    // Other numbers, e.g. numpy.float32 or Decimal, are asked for their float value, and a NaN
    // there counts as a marker.
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isnan(d);
}

// Possible missing values laid out for the typed columns.
struct KeySet {
    struct Num {
        // d is the float value and code the missing-value code; i holds the int64 form only when
        // is_int.
        double d;
        bool is_int;
        int64_t i;
        long code;
        bool is_uint = false;  // a whole number in [0, 2^64): `u` holds it
        uint64_t u = 0;
    };
    std::vector<Num> nums;
    std::vector<std::pair<int64_t, long>> times;      // timestamps, ns
    std::vector<std::pair<int64_t, long>> durations;  // timedeltas, ns
    long na_code = 0;
    bool has_na = false;
    // The code of the first missing marker (None, NA, a NaN or a NaT), 0
    // without one: the code of a missing entry whose own kind the list lacks.
    long marker_code = 0;

    // The code of a NaN or NaT entry: the list's first missing marker (a
    // NaN or NaT stands first when listed), else 1.
    long nan_code() const { return marker_code ? marker_code : 1; }
    // The code of a masked entry or pandas' NA.
    long masked_code() const { return has_na ? na_code : marker_code; }

    // items: (value, code) pairs.
    static KeySet from_items(const std::vector<std::pair<py::object, long>> &items) {
        KeySet k;
        PyObject *NA = pandas().attr("NA").ptr();
        for (const auto &[v, code] : items) {
            PyObject *p = v.ptr();
            // The first missing marker in item order sets marker_code, before the NA and NaN skips
            // below, so None, NA, NaN and NaT all qualify.
            if (!k.marker_code && is_missing_marker(p, NA)) k.marker_code = code;
            if (p == NA) {
                // Only the first NA sets na_code.
                if (!k.has_na) k.na_code = code, k.has_na = true;
                continue;
            }
            // NaN and NaT get no key; their rows take nan_code instead.
            if (is_nan_or_nat(p)) continue;
            if (PyObject_IsInstance(p, py_datetime.get().ptr()) == 1) {
                py::object ts = pandas().attr("Timestamp")(v);
                // Only a naive timestamp adds a key; an aware one adds nothing.
                if (ts.attr("tz").is_none()) k.times.emplace_back(ts.attr("value").cast<int64_t>(), code);
                continue;
            }
            if (PyObject_IsInstance(p, py_timedelta.get().ptr()) == 1) {
                // Timedelta(v).value is the duration in nanoseconds.
                k.durations.emplace_back(pandas().attr("Timedelta")(v).attr("value").cast<int64_t>(), code);
                continue;
            }
            // Complex values have no single float value and are skipped; a bool passes as 0 or 1.
            if (PyObject_IsInstance(p, numbers_Number.get().ptr()) == 1 && !PyComplex_Check(p)) {
                double d = PyFloat_AsDouble(p);
                // An error here, e.g. an int too large for a double, drops the value.
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    continue;
                }
                if (std::isnan(d)) continue;
                Num n{d, false, 0, code};
                // The whole number a value stands for, exactly (an integer of
                // any kind as it is, a whole float through int()), matched
                // against signed and unsigned columns alike by value.
                py::object exact = py::reinterpret_steal<py::object>(PyNumber_Index(p));
                // PyNumber_Index fails for floats; a whole float then converts through int(), so
                // 3.0 gives 3 and 2.5 keeps only its float key.
                if (!exact) {
                    PyErr_Clear();
                    if (std::trunc(d) == d) exact = py::reinterpret_steal<py::object>(PyNumber_Long(p));
                    if (!exact) PyErr_Clear();
                }
                if (exact) {
                    int overflow = 0;
                    // AndOverflow flags a value outside int64 without raising, so -1 gets i = -1
                    // while 2^63 gets no signed key.
                    long long i = PyLong_AsLongLongAndOverflow(exact.ptr(), &overflow);
                    if (!overflow && !(i == -1 && PyErr_Occurred())) n.is_int = true, n.i = i;
                    // The error state is cleared so the unsigned check starts clean.
                    PyErr_Clear();
                    // Negatives raise OverflowError here and are cleared: -1 gets no unsigned key,
                    // while 2^63 gets u = 2^63.
                    unsigned long long u = PyLong_AsUnsignedLongLong(exact.ptr());
                    if (!PyErr_Occurred()) n.is_uint = true, n.u = u;
                    PyErr_Clear();
                }
                k.nums.push_back(n);
            }
        }
        return k;
    }
    long match_double(double x) const {
        for (const auto &n : nums)
            if (x == n.d) return n.code;
        return 0;
    }
    long match_int(int64_t v) const {
        for (const auto &n : nums)
            if (n.is_int && v == n.i) return n.code;
        return 0;
    }
    long match_uint(uint64_t v) const {
        for (const auto &n : nums)
            if (n.is_uint && v == n.u) return n.code;
        return 0;
    }
    // An entry of an Int or Masked-int column, read as its column's type.
    long match_entry(const ColumnData &c, int64_t v) const {
        // For unsigned columns the int64 bits are reinterpreted as uint64 and compared with the u
        // keys; otherwise the signed i keys are used.
        return c.unsigned_ints ? match_uint(static_cast<uint64_t>(v)) : match_int(v);
    }
};

// Copies the map's (key, code) pairs in iteration order; a code that cannot be cast to long makes
// the cast throw.
std::vector<std::pair<py::object, long>> dict_items(py::handle d) {
    std::vector<std::pair<py::object, long>> out;
    for (auto item : py::reinterpret_borrow<py::dict>(d))
        out.emplace_back(py::reinterpret_borrow<py::object>(item.first), item.second.cast<long>());
    return out;
}

}  // namespace

// Chooses Float, Int, Time, Masked or Object as the column's layout; a NumPy datetime in a unit
// other than nanoseconds falls through to Object.
ColumnData read_column(py::handle series) {
    ColumnData c;
    py::object dtype = series.attr("dtype");
    py::object arr = series.attr("array");
    py::object npd = numpy().attr("dtype");
    if (py::isinstance(dtype, npd)) {
        char k = py::cast<py::dtype>(dtype).kind();
        py::object raw = series.attr("to_numpy")();
        c.numpy_dtype = dtype;
        if (k == 'f') {
            c.kind = ColumnData::Float;
            c.values = br::c_array<double>(raw);
            return c;
        }
        if (k == 'i' || k == 'u' || k == 'b') {
            c.kind = ColumnData::Int;
            // A "u" kind marks the column unsigned, so match_entry compares its entries with the u
            // keys.
            c.unsigned_ints = k == 'u';
            c.values = br::c_array<int64_t>(raw);
            return c;
        }
        if ((k == 'M' || k == 'm') && br::str(dtype).find("[ns]") != std::string::npos) {
            c.kind = ColumnData::Time;
            // view("i8") reinterprets the nanosecond counts, so NaT appears as kNaT.
            c.values = br::c_array<int64_t>(raw.attr("view")("i8"));
            return c;
        }
    } else if (py::hasattr(arr, "_mask") && py::hasattr(arr, "_data")) {
        c.kind = ColumnData::Masked;
        py::array data = arr.attr("_data");
        c.numpy_dtype = data.attr("dtype");
        c.masked_float = data.dtype().kind() == 'f';
        // Masked unsigned columns are marked the same way as plain ones.
        c.unsigned_ints = data.dtype().kind() == 'u';
        if (c.masked_float)
            c.values = br::c_array<double>(data);
        else
            c.values = br::c_array<int64_t>(data);
        c.mask = br::c_array<bool>(arr.attr("_mask"));
        return c;
    }
    c.kind = ColumnData::Object;
    if (py::isinstance(dtype, pandas().attr("StringDtype")) && py::hasattr(arr, "_ndarray")) {
        // The python-backed string array holds its values, NA included, in
        // an object array already.
        c.values = br::object_array(arr.attr("_ndarray"));
        return c;
    }
    // Any other column is boxed by to_numpy with the object dtype.
    c.values = br::object_array(series.attr("to_numpy")(py::arg("dtype") = br::builtin("object")));
    return c;
}

// The missing-value code of every entry: 1 for a NaN or NaT, else the map's
// entry for the value, else 0.
py::array_t<int64_t> codes_of(const ColumnData &c, py::handle repr_map) {
    py::ssize_t n = c.values.shape(0);
    py::array_t<int64_t> out(n);
    int64_t *o = out.mutable_data();
    KeySet keys = KeySet::from_items(dict_items(repr_map));
    switch (c.kind) {
    case ColumnData::Float: {
        auto v = py::array_t<double>(c.values).unchecked<1>();
        // NaN rows take the first listed marker's code, or 1 without one: map {None: 3, -1.0: 2}
        // gives [nan, -1.0, 5.0] the codes [3, 2, 0].
        const long nan_code = keys.nan_code();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = std::isnan(v(i)) ? nan_code : keys.match_double(v(i));
        break;
    }
    case ColumnData::Int: {
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        // Int entries compare by their column's signedness.
        for (py::ssize_t i = 0; i < n; ++i) o[i] = keys.match_entry(c, v(i));
        break;
    }
    case ColumnData::Time: {
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        bool datetime = c.numpy_dtype.attr("kind").cast<std::string>() == "M";
        const auto &table = datetime ? keys.times : keys.durations;
        // NaT follows the same rule as NaN.
        const long nat_code = keys.nan_code();
        for (py::ssize_t i = 0; i < n; ++i) {
            if (v(i) == kNaT) {
                o[i] = nat_code;
                continue;
            }
            o[i] = 0;
            for (const auto &[ns, code] : table)
                if (ns == v(i)) {
                    o[i] = code;
                    break;
                }
        }
        break;
    }
    case ColumnData::Masked: {
        auto m = py::array_t<bool>(c.mask).unchecked<1>();
        // A masked entry takes a listed NA's code, else the first marker's, else 0: {None: 4}
        // gives 4, and {None: 4, NA: 5} gives 5.
        const long masked_code = keys.masked_code();
        if (c.masked_float) {
            auto v = py::array_t<double>(c.values).unchecked<1>();
            const long nan_code = keys.nan_code();
            for (py::ssize_t i = 0; i < n; ++i)
                o[i] = m(i) ? masked_code : (std::isnan(v(i)) ? nan_code : keys.match_double(v(i)));
        } else {
            auto v = py::array_t<int64_t>(c.values).unchecked<1>();
            for (py::ssize_t i = 0; i < n; ++i) o[i] = m(i) ? masked_code : keys.match_entry(c, v(i));
        }
        break;
    }
    case ColumnData::Object: {
        PyObject **data = reinterpret_cast<PyObject **>(const_cast<void *>(c.values.data()));
        py::ssize_t stride = c.values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
        // NA is compared by identity below.
        PyObject *NA = pandas().attr("NA").ptr();
        const long nan_code = keys.nan_code();
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i * stride];
            if (is_nan_or_nat(v)) {
                o[i] = nan_code;
                continue;
            }
            PyObject *code = PyDict_GetItemWithError(repr_map.ptr(), v);
            if (!code) {
                if (PyErr_Occurred()) throw py::error_already_set();
                // None or NA that the list holds no entry of its own for.
                o[i] = (v == Py_None || v == NA) ? keys.marker_code : 0;
            } else {
                // A found code is read as a long long.
                o[i] = PyLong_AsLongLong(code);
            }
        }
        break;
    }
    }
    return out;
}

py::object map_missing_value(py::handle value, py::handle repr_map) {
    // Unlike codes_of, a NaN or NaT always gives 1 here, whatever marker the map lists first.
    if (is_nan_or_nat(value.ptr())) return py::int_(1);
    PyObject *code = PyDict_GetItemWithError(repr_map.ptr(), value.ptr());
    if (!code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::int_(0);
    }
    return br::check_result(py::reinterpret_borrow<py::object>(code), &PyLong_Type, "int");
}

// pd.notna is called on each value separately; order and the original objects are kept.
std::vector<py::object> non_nan(py::handle values) {
    std::vector<py::object> out;
    for (py::handle v : values)
        if (br::truthy(pd_notna(v))) out.push_back(py::reinterpret_borrow<py::object>(v));
    return out;
}

// The column fed to the model with its missing values replaced; timestamps
// and durations as float seconds.  `replacement` is the dtype's neutral value.
py::object fed_values(py::handle series, const ColumnData &c, const std::vector<py::object> &listed,
                      py::handle replacement, bool replace, const std::string &dtype) {
    py::ssize_t n = c.values.shape(0);
    std::vector<std::pair<py::object, long>> items;
    // Each listed value gets code 1; only whether a value is listed matters.
    for (const auto &v : listed) items.emplace_back(v, 1);
    KeySet keys = KeySet::from_items(items);
    py::object index = series.attr("index");
    auto make_series = [&](py::object data, py::object dt) {
        return pandas().attr("Series")(data, py::arg("index") = index, py::arg("dtype") = dt, py::arg("name") = series.attr("name"),
                                   py::arg("copy") = false);
    };
    // Time columns always become float64 seconds; with replace off, a NaT raises a ValueError.
    if (c.kind == ColumnData::Time) {
        bool datetime = dtype == "datetime64[ns]";
        const auto &table = datetime ? keys.times : keys.durations;
        double rep = replace ? py::float_(py::reinterpret_borrow<py::object>(replacement)).cast<double>() : 0.0;
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        py::array_t<double> out(n);
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            int64_t x = v(i);
            bool missing = x == kNaT;
            if (!missing && replace)
                for (const auto &kv : table)
                    if (kv.first == x) {
                        missing = true;
                        break;
                    }
            if (missing) {
                if (!replace) br::raise_value_error("NaTType does not support timestamp");
                o[i] = rep;
            } else {
                o[i] = datetime ? ts_seconds(x) : td_seconds(x);
            }
        }
        return make_series(out, py::str("float64"));
    }
    if (!replace) return py::reinterpret_borrow<py::object>(series);
    switch (c.kind) {
    case ColumnData::Float:
    case ColumnData::Int:
    case ColumnData::Masked: {
        bool as_float = c.kind == ColumnData::Float || (c.kind == ColumnData::Masked && c.masked_float);
        if (as_float) {
            double rep = py::float_(py::reinterpret_borrow<py::object>(replacement)).cast<double>();
            auto v = py::array_t<double>(c.values).unchecked<1>();
            const bool *mask = c.kind == ColumnData::Masked ? py::array_t<bool>(c.mask).data() : nullptr;
            py::array_t<double> out(n);
            double *o = out.mutable_data();
            for (py::ssize_t i = 0; i < n; ++i) {
                bool m = mask && mask[i];
                double x = v(i);
                // NaN, masked and listed values all become rep; match_double returns 1 for any
                // listed value here.
                o[i] = (m || std::isnan(x) || keys.match_double(x)) ? rep : x;
            }
            // Converting back to numpy_dtype and using the series' own dtype keeps the column's
            // type; masked entries come back filled.
            return make_series(out.attr("astype")(c.numpy_dtype), series.attr("dtype"));
        }
        int64_t rep = py::int_(py::reinterpret_borrow<py::object>(replacement)).cast<int64_t>();
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        const bool *mask = c.kind == ColumnData::Masked ? py::array_t<bool>(c.mask).data() : nullptr;
        py::array_t<int64_t> out(n);
        int64_t *o = out.mutable_data();
        // match_entry compares each entry by its column's signedness, so a listed 2^63 matches in
        // a uint64 column only.
        for (py::ssize_t i = 0; i < n; ++i) o[i] = ((mask && mask[i]) || keys.match_entry(c, v(i))) ? rep : v(i);
        return make_series(out.attr("astype")(c.numpy_dtype), series.attr("dtype"));
    }
    case ColumnData::Object: {
        py::set listed_set;
        for (const auto &v : listed) listed_set.add(v);
        // copy() returns a C-contiguous array, so indexing data directly is valid and the column's
        // own array is never written.
        py::array out = c.values.attr("copy")();
        PyObject **data = reinterpret_cast<PyObject **>(out.mutable_data());
        PyObject *NA = pandas().attr("NA").ptr();
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i];
            bool missing = v == Py_None || v == NA || is_nan_or_nat(v);
            if (!missing && listed.size()) {
                // An unhashable entry makes PySet_Contains raise.
                int r = PySet_Contains(listed_set.ptr(), v);
                if (r < 0) throw py::error_already_set();
                missing = r == 1;
            }
            if (missing) {
                // The replacement gains a reference before it is stored and the displaced value
                // loses the slot's, keeping one reference per slot.
                Py_INCREF(replacement.ptr());
                data[i] = replacement.ptr();
                Py_DECREF(v);
            }
        }
        // Object dtype: the values are all text now, and the feed reads the
        // array as it stands.
        return make_series(out, py::str("object"));
    }
    default:
        break;
    }
    return py::reinterpret_borrow<py::object>(series);
}

// A list of generated values (seconds, or values put back for missing rows)
// as nanoseconds.
py::array_t<int64_t> list_to_ns(py::handle values, bool datetime) {
    py::list lst = py::reinterpret_borrow<py::list>(values);
    py::ssize_t n = py::len(lst);
    py::array_t<int64_t> out(n);
    int64_t *o = out.mutable_data();
    PyObject *NA = pandas().attr("NA").ptr();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(lst.ptr(), i);
        // None, NA and any NaT become kNaT.
        if (v == Py_None || v == NA || is_nat_object(v)) {
            o[i] = kNaT;
        } else if (PyLong_Check(v)) {
            // Whole seconds, exactly.
            int overflow = 0;
            // bool is an int subclass, so True is read as 1 second here.
            long long seconds = PyLong_AsLongLongAndOverflow(v, &overflow);
            // -1 with an error set is a failure other than overflow, which AndOverflow reports
            // through its flag instead.
            if (seconds == -1 && PyErr_Occurred()) throw py::error_already_set();
            __int128 ns = static_cast<__int128>(seconds) * 1000000000;
            // The 128-bit product cannot overflow; e.g. 10**10 exceeds the range and raises "Value
            // 10000000000.000000 seconds is out of bounds for nanoseconds".
            if (overflow || !in_ns_range(ns)) out_of_ns_bounds(br::str(py::handle(v)) + ".000000");
            o[i] = static_cast<int64_t>(ns);
        } else if (PyFloat_Check(v)) {
            double x = PyFloat_AS_DOUBLE(v);
            // A NaN float becomes kNaT; other floats are rounded to nanoseconds by seconds_to_ns.
            o[i] = std::isnan(x) ? kNaT : seconds_to_ns(x);
        } else {
            py::handle h(v);
            // Anything else, e.g. a string, is parsed by pandas Timestamp or Timedelta and read as
            // its nanosecond value.
            o[i] = (datetime ? pandas().attr("Timestamp")(h) : pandas().attr("Timedelta")(h)).attr("value").cast<int64_t>();
        }
    }
    return out;
}

// ------------------------------------------------------ missing markers

namespace {

// Unlike is_missing_marker there is no numeric fallback, so a float32 NaN is not caught.
bool is_missing_object(PyObject *v, PyObject *NA) { return v == Py_None || v == NA || is_nan_or_nat(v); }

}  // namespace

py::object first_missing(py::handle series) {
    py::array raw = series.attr("to_numpy")();
    // One-dimensional object arrays are scanned directly; exact str, exact int and bool entries
    // are present and skipped.
    if (raw.dtype().kind() == 'O' && raw.ndim() == 1) {
        PyObject *NA = pandas().attr("NA").ptr();
        br::CArray<PyObject *> values = br::object_array(raw);
        py::ssize_t n = values.shape(0);
        PyObject *const *data = values.data();
        bool known = true;
        // The scan stops at the first entry it cannot classify, which sends the column to pandas'
        // isna below.
        for (py::ssize_t i = 0; i < n && known; ++i) {
            PyObject *v = data[i];
            if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) continue;
            // The missing object itself is returned, not a converted value.
            if (is_missing_object(v, NA)) return py::reinterpret_borrow<py::object>(v);
            // Texts, numbers and booleans are present; anything else is left
            // to pandas' own test.
            known = PyFloat_Check(v);
        }
        // Every entry was classified and none was missing, so an empty py::object is returned.
        if (known) return py::object();
    }
    // Fallback: pandas' isna mask, returning the first flagged entry through iloc.
    br::CArray<bool> mask = br::c_array<bool>(series.attr("isna")().attr("to_numpy")());
    const bool *m = mask.data();
    for (py::ssize_t i = 0; i < mask.shape(0); ++i)
        if (m[i]) return series.attr("iloc")[py::int_(i)];
    // No flagged entry: an empty py::object.
    return py::object();
}

py::object with_missing_marker(py::handle series, py::handle marker) {
    br::CArray<PyObject *> out =
        br::object_array(series.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true));
    PyObject **data = out.mutable_data();
    PyObject *NA = pandas().attr("NA").ptr();
    for (py::ssize_t i = 0; i < out.shape(0); ++i) {
        PyObject *v = data[i];
        // Entries already the marker, and present values, are left; the swap moves one reference
        // per slot as in fed_values.
        if (v == marker.ptr() || !is_missing_object(v, NA)) continue;
        Py_INCREF(marker.ptr());
        data[i] = marker.ptr();
        Py_DECREF(v);
    }
    // The new Series has a default index, not the input's.
    return pandas().attr("Series")(out, py::arg("dtype") = "object", py::arg("copy") = false);
}

// True at the first listed value that is a missing marker; an empty list gives false.
bool lists_missing_marker(py::handle values) {
    PyObject *NA = pandas().attr("NA").ptr();
    for (py::handle v : values)
        if (is_missing_marker(v.ptr(), NA)) return true;
    return false;
}

namespace {

// None and NA give "a null value", a NaT "NaT", other markers (NaN of any float type) "NaN", and
// any non-marker "a null value".
const char *kind_of_missing(PyObject *v, PyObject *NA) {
    if (v == Py_None || v == NA) return "a null value";
    if (is_nat_object(v)) return "NaT";
    return is_missing_marker(v, NA) ? "NaN" : "a null value";
}

}  // namespace

const char *missing_cell_kind(py::handle series) {
    py::object dtype = series.attr("dtype");
    const bool numpy_dtype = py::isinstance(dtype, numpy().attr("dtype"));
    if (numpy_dtype) {
        char k = py::cast<py::dtype>(dtype).kind();
        // NumPy int, uint and bool columns hold no missing value and are not read.
        if (k == 'i' || k == 'u' || k == 'b') return nullptr;
    }
    py::object arr = series.attr("array");
    // NumPy and masked columns are scanned here after read_column; any other column goes to
    // pandas' count below.
    if (numpy_dtype || (py::hasattr(arr, "_mask") && py::hasattr(arr, "_data"))) {
        ColumnData c = read_column(series);
        py::ssize_t n = c.values.shape(0);
        PyObject *NA = pandas().attr("NA").ptr();
        switch (c.kind) {
        case ColumnData::Float: {
            auto v = py::array_t<double>(c.values).unchecked<1>();
            for (py::ssize_t i = 0; i < n; ++i)
                if (std::isnan(v(i))) return "NaN";
            return nullptr;
        }
        case ColumnData::Int:
            return nullptr;
        case ColumnData::Time: {
            auto v = py::array_t<int64_t>(c.values).unchecked<1>();
            for (py::ssize_t i = 0; i < n; ++i)
                if (v(i) == kNaT) return "NaT";
            return nullptr;
        }
        case ColumnData::Masked: {
            auto m = py::array_t<bool>(c.mask).unchecked<1>();
            const double *d = c.masked_float ? py::array_t<double>(c.values).data() : nullptr;
            for (py::ssize_t i = 0; i < n; ++i) {
                // Rows are checked in order; a masked row reports "a null value" and a NaN in
                // unmasked float data "NaN", so the first such row decides.
                if (m(i)) return "a null value";
                if (d && std::isnan(d[i])) return "NaN";
            }
            return nullptr;
        }
        // Reached by NumPy object columns and by NumPy datetimes in other units, which read_column
        // boxes as objects.
        case ColumnData::Object: {
            PyObject *const *data = reinterpret_cast<PyObject *const *>(c.values.data());
            py::ssize_t stride = c.values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
            for (py::ssize_t i = 0; i < n; ++i) {
                PyObject *v = data[i * stride];
                if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) continue;
                if (is_missing_marker(v, NA)) return kind_of_missing(v, NA);
            }
            return nullptr;
        }
        }
    }
    // Text and other extension columns: pandas counts, and names the first.
    if (!br::truthy(na_count(series))) return nullptr;
    py::object first = first_missing(series);
    // If pandas counts missing entries but first_missing returns nothing, "a null value" is used.
    return first ? kind_of_missing(first.ptr(), pandas().attr("NA").ptr()) : "a null value";
}

// ----------------------------------------------------------- statistics

py::object Distinct::take() const {
    // first holds the row where each distinct value appeared first, in order of discovery; take
    // gathers those rows from values.
    py::array_t<int64_t> idx(static_cast<py::ssize_t>(first.size()));
    std::copy(first.begin(), first.end(), idx.mutable_data());
    return values.attr("take")(idx);
}

namespace {

// Open addressing on 64-bit keys; grows as distinct values come.
class KeyTable {
  public:
    // Starts at 64 slots; resize always doubles, so sizes stay powers of two and "& mask" stands
    // in for a modulo.
    KeyTable() { resize(64); }
    // The slot's distinct index, or -1 with the key inserted as `next`.
    int64_t find_or_insert(uint64_t key, int64_t next) {
        // With 32 keys already in 64 slots, the next call doubles the table to 128 before probing,
        // keeping the load at half or less.
        if ((size_ + 1) * 2 > keys_.size()) resize(keys_.size() * 2);
        size_t mask = keys_.size() - 1;
        // Linear probing from the mixed key's slot; the growth above guarantees an empty slot, so
        // the loop ends.
        for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            // A negative index_ marks an empty slot; keys_ cannot, since 0 is a valid key.
            if (index_[i] < 0) {
                keys_[i] = key;
                index_[i] = next;
                ++size_;
                return -1;
            }
            if (keys_[i] == key) return index_[i];
        }
    }

  private:
    // Scrambles the key with xor-shifts and multiplications before masking, so keys that differ
    // only in their high bits still spread over the slots.
    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    // Rehashes each occupied slot into fresh arrays; the distinct indices move unchanged, and the
    // first call starts from empty arrays.
    void resize(size_t cap) {
        std::vector<uint64_t> keys(cap);
        std::vector<int64_t> index(cap, -1);
        size_t mask = cap - 1;
        for (size_t j = 0; j < keys_.size(); ++j) {
            if (index_[j] < 0) continue;
            size_t i = mix(keys_[j]) & mask;
            while (index[i] >= 0) i = (i + 1) & mask;
            keys[i] = keys_[j];
            index[i] = index_[j];
        }
        keys_.swap(keys);
        index_.swap(index);
    }
    std::vector<uint64_t> keys_;
    std::vector<int64_t> index_;
    // The number of keys stored, used by the growth test.
    size_t size_ = 0;
};

// key_of(i, key) fills row i's 64-bit key and returns false for a missing row; a masked row counts
// as missing without calling it.
template <typename KeyOf>
void count_keys(Distinct &d, py::ssize_t n, const bool *mask, KeyOf key_of) {
    KeyTable table;
    for (py::ssize_t i = 0; i < n; ++i) {
        uint64_t key;
        if ((mask && mask[i]) || !key_of(i, key)) {
            ++d.missing;
            continue;
        }
        // The index the new entry would take is first.size(); -1 returned means the key was new.
        int64_t at = table.find_or_insert(key, static_cast<int64_t>(d.first.size()));
        if (at < 0) {
            d.first.push_back(i);
            d.counts.push_back(1);
        } else {
            ++d.counts[at];
        }
    }
    // present counts the rows that were not missing.
    d.present = n - d.missing;
    d.ok = true;
}

// Counts over a NumPy buffer of a fixed-width type; `mask` marks masked
// entries of a nullable column.
void count_numeric(Distinct &d, const py::array &values, const bool *mask) {
    d.values = values;
    // The stride is in bytes, so a strided view is read correctly.
    py::ssize_t n = values.shape(0), stride = values.strides(0);
    const char *base = static_cast<const char *>(values.data());
    char kind = values.dtype().kind();
    py::ssize_t size = values.itemsize();
    if (kind == 'f') {
        if (size == 8)
            count_keys(d, n, mask, [&](py::ssize_t i, uint64_t &key) {
                double x;
                std::memcpy(&x, base + i * stride, 8);
                if (std::isnan(x)) return false;
                // -0.0 is stored as 0.0 so both zeros count as one value; NaN rows count as
                // missing.
                if (x == 0.0) x = 0.0;
                // The key is the double's bit pattern, so two doubles get the same key only when
                // they are equal.
                std::memcpy(&key, &x, 8);
                return true;
            });
        else if (size == 4)
            count_keys(d, n, mask, [&](py::ssize_t i, uint64_t &key) {
                float x;
                std::memcpy(&x, base + i * stride, 4);
                if (std::isnan(x)) return false;
                if (x == 0.0f) x = 0.0f;
                uint32_t bits;
                std::memcpy(&bits, &x, 4);
                // The float32 bit pattern, zero-extended into the key.
                key = bits;
                return true;
            });
        // Other float widths return without counting, so d.ok is never set.
        return;
    }
    bool timelike = kind == 'M' || kind == 'm';
    // Kinds that cannot be keyed (object, complex, text) return without counting.
    if (!(kind == 'i' || kind == 'u' || kind == 'b' || timelike)) return;
    if (timelike && size != 8) return;
    if (size != 1 && size != 2 && size != 4 && size != 8) return;
    count_keys(d, n, mask, [&](py::ssize_t i, uint64_t &key) {
        key = 0;
        // The zeroed key takes the value's bytes, so within one column two entries share a key
        // only when their bit patterns, and hence their values, are equal.
        std::memcpy(&key, base + i * stride, static_cast<size_t>(size));
        // NaT is missing in time columns; plain integers are never missing.
        return !(timelike && static_cast<int64_t>(key) == kNaT);
    });
}

// Counts over the values of a python-backed string column: its entries are
// texts or pandas' NA, and anything else leaves the column to pandas.
void count_texts(Distinct &d, const py::array &given) {
    PyObject *NA = pandas().attr("NA").ptr();
    br::CArray<PyObject *> values = br::object_array(given);
    py::ssize_t n = values.shape(0);
    PyObject *const *data = values.data();
    py::dict seen;
    // The counts build up in a local Distinct that replaces d only at the end, so an early return
    // leaves d as it was.
    Distinct out;
    out.values = values;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = data[i];
        if (!PyUnicode_CheckExact(v)) {
            if (v != NA) return;
            ++out.missing;
            continue;
        }
        // seen maps each distinct text to its index, with lookups by Python hash and equality.
        PyObject *at = PyDict_GetItemWithError(seen.ptr(), v);
        if (at) {
            // A text seen before adds to the count at its stored index.
            ++out.counts[PyLong_AsSsize_t(at)];
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object index = py::int_(static_cast<py::ssize_t>(out.first.size()));
        // A new text gets the next index and records its row as first.
        if (PyDict_SetItem(seen.ptr(), v, index.ptr()) < 0) throw py::error_already_set();
        out.first.push_back(i);
        out.counts.push_back(1);
    }
    out.present = n - out.missing;
    out.ok = true;
    d = std::move(out);
}

}  // namespace

Distinct distinct_of(py::handle series, bool texts_only) {
    Distinct d;
    py::object dtype = series.attr("dtype");
    // With texts_only set, any column without StringDtype is left uncounted.
    if (texts_only && !py::isinstance(dtype, pandas().attr("StringDtype"))) return d;
    if (py::isinstance(dtype, numpy().attr("dtype"))) {
        // Each NumPy dtype goes to count_numeric, which itself declines kinds it cannot key.
        count_numeric(d, py::array(series.attr("to_numpy")()), nullptr);
        return d;
    }
    py::object arr = series.attr("array");
    if (py::isinstance(dtype, pandas().attr("StringDtype"))) {
        // Only python-storage string arrays with a one-dimensional object _ndarray are counted;
        // other storages return d unchanged.
        if (br::str(dtype.attr("storage")) == "python" && py::hasattr(arr, "_ndarray")) {
            py::array values = arr.attr("_ndarray");
            if (values.dtype().kind() == 'O' && values.ndim() == 1) count_texts(d, values);
        }
        return d;
    }
    if (py::isinstance(arr, pandas().attr("arrays").attr("IntegerArray")) ||
        py::isinstance(arr, pandas().attr("arrays").attr("BooleanArray"))) {
        py::array data = arr.attr("_data");
        br::CArray<bool> mask = br::c_array<bool>(arr.attr("_mask"));
        // The data and mask are counted only when both are one-dimensional and of equal length.
        if (data.ndim() == 1 && mask.ndim() == 1 && mask.shape(0) == data.shape(0)) count_numeric(d, data, mask.data());
    }
    return d;
}

// Entries that pandas' isna flags, counted over the column's buffer when its
// layout allows; None otherwise.
py::object fast_na_count(py::handle series) {
    py::object dtype = series.attr("dtype");
    int64_t count = 0;
    if (py::isinstance(dtype, numpy().attr("dtype"))) {
        py::array values = series.attr("to_numpy")();
        char kind = values.dtype().kind();
        py::ssize_t n = values.shape(0), stride = values.strides(0);
        const char *base = static_cast<const char *>(values.data());
        // NumPy int, uint and bool columns cannot be missing, so the count is 0 at once; counts
        // are returned as numpy.int64.
        if (kind == 'i' || kind == 'u' || kind == 'b') return py::reinterpret_borrow<py::object>(numpy().attr("int64")(0));
        // Only float64 is counted; float32 and other widths return None so the caller falls back.
        if (kind == 'f' && values.itemsize() == 8) {
            for (py::ssize_t i = 0; i < n; ++i) {
                double x;
                std::memcpy(&x, base + i * stride, 8);
                count += std::isnan(x);
            }
        } else if ((kind == 'M' || kind == 'm') && values.itemsize() == 8) {
            for (py::ssize_t i = 0; i < n; ++i) {
                int64_t x;
                std::memcpy(&x, base + i * stride, 8);
                // NaT entries of 8-byte datetimes and timedeltas.
                count += x == kNaT;
            }
        } else {
            // Other NumPy kinds, object included, return None.
            return py::none();
        }
        return numpy().attr("int64")(count);
    }
    py::object arr = series.attr("array");
    if (py::isinstance(dtype, pandas().attr("StringDtype"))) {
        // Only python-storage string arrays are counted here.
        if (br::str(dtype.attr("storage")) != "python" || !py::hasattr(arr, "_ndarray")) return py::none();
        py::array raw = arr.attr("_ndarray");
        if (raw.dtype().kind() != 'O' || raw.ndim() != 1) return py::none();
        PyObject *NA = pandas().attr("NA").ptr();
        br::CArray<PyObject *> values = br::object_array(raw);
        py::ssize_t n = values.shape(0);
        PyObject *const *data = values.data();
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i];
            if (PyUnicode_CheckExact(v)) continue;
            // Any entry that is neither an exact str nor NA hands the count back to pandas.
            if (v != NA) return py::none();
            ++count;
        }
        return numpy().attr("int64")(count);
    }
    if (py::isinstance(arr, pandas().attr("arrays").attr("IntegerArray")) ||
        py::isinstance(arr, pandas().attr("arrays").attr("BooleanArray"))) {
        // Nullable integer and boolean columns: the count of set mask entries; other extension
        // arrays return None below.
        br::CArray<bool> mask = br::c_array<bool>(arr.attr("_mask"));
        const bool *m = mask.data();
        for (py::ssize_t i = 0; i < mask.shape(0); ++i) count += m[i];
        return numpy().attr("int64")(count);
    }
    return py::none();
}

// Uses the fast count when there is one; otherwise pandas' isna().sum().
py::object na_count(py::handle series) {
    py::object count = fast_na_count(series);
    if (!count.is_none()) return count;
    return series.attr("isna")().attr("sum")();
}

// A calendar part of every timestamp of a datetime64[ns] column, as pandas'
// datetime accessor gives it: int32 values, or float64 with NaN on the rows
// of NaT when the column has any.
py::object calendar_part(py::handle column, const std::string &part) {
    // view("i8") reads the column's nanosecond counts.
    py::array_t<int64_t> ns(column.attr("to_numpy")().attr("view")("i8"));
    auto v = ns.unchecked<1>();
    py::ssize_t n = v.shape(0);
    std::vector<int32_t> values(static_cast<size_t>(n));
    bool any_nat = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        int64_t x = v(i);
        if (x == kNaT) {
            any_nat = true;
            // A 0 placeholder, replaced by NaN when the output turns float.
            values[i] = 0;
            continue;
        }
        int64_t days = floor_div(x, vantorel::utils::kDayNs);
        int64_t in_day = x - days * vantorel::utils::kDayNs;
        int32_t r;
        if (part == "second") {
            // in_day / 10^9 is whole seconds into the day, e.g. in_day 3661.5e9 gives second 1,
            // minute 1 and hour 1.
            r = static_cast<int32_t>((in_day / 1000000000LL) % 60);
        } else if (part == "minute") {
            r = static_cast<int32_t>((in_day / 60000000000LL) % 60);
        } else if (part == "hour") {
            r = static_cast<int32_t>(in_day / 3600000000000LL);
        } else if (part == "dow") {
            r = static_cast<int32_t>(vantorel::utils::iso_weekday(days) - 1);  // Monday is 0
        } else {
            int64_t year, month, day;
            vantorel::utils::civil_from_days(days, year, month, day);
            // Any part other than second, minute, hour or dow reads "day", "month", and otherwise
            // the year.
            r = static_cast<int32_t>(part == "day" ? day : part == "month" ? month : year);
        }
        values[i] = r;
    }
    py::object data;
    if (any_nat) {
        py::array_t<double> out(n);
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = v(i) == kNaT ? std::nan("") : static_cast<double>(values[i]);
        data = out;
    } else {
        py::array_t<int32_t> out(n);
        std::copy(values.begin(), values.end(), out.mutable_data());
        data = out;
    }
    // The result keeps the column's index and name.
    return pandas().attr("Series")(data, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                               py::arg("copy") = false);
}

py::object whole_seconds(py::handle series) {
    py::array_t<int64_t> ns(series.attr("to_numpy")().attr("view")("i8"));
    auto v = ns.unchecked<1>();
    py::ssize_t n = v.shape(0);
    py::array_t<int64_t> seconds(n);
    // A true mask entry marks a NaT row.
    py::array_t<bool> mask(n);
    int64_t *s = seconds.mutable_data();
    bool *m = mask.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        // The cut truncates toward zero, e.g. -1.5 s becomes -1.
        m[i] = v(i) == kNaT;
        // The fed value: the float seconds, cut to an integer.
        s[i] = m[i] ? 0 : static_cast<int64_t>(td_seconds(v(i)));
    }
    // The values with the mask build a nullable integer array, so NaT rows come out as NA.
    py::object values = pandas().attr("arrays").attr("IntegerArray")(seconds, mask);
    return pandas().attr("Series")(values, py::arg("index") = series.attr("index"), py::arg("name") = series.attr("name"),
                                   py::arg("copy") = false);
}

int64_t whole_seconds_of(py::handle duration) {
    // One duration by the same rule, parsed through pandas Timedelta, e.g. 90 minutes gives 5400.
    return static_cast<int64_t>(td_seconds(pandas().attr("Timedelta")(duration).attr("value").cast<int64_t>()));
}

std::vector<py::object> infinities_of(py::handle series) {
    std::vector<py::object> out;
    ColumnData c = read_column(series);
    // Only float and masked float columns can hold infinities; any other column gives an empty
    // list.
    if (!(c.kind == ColumnData::Float || (c.kind == ColumnData::Masked && c.masked_float))) return out;
    auto v = py::array_t<double>(c.values).unchecked<1>();
    // A masked entry's data is no value of the column.
    const bool *mask = c.kind == ColumnData::Masked ? py::array_t<bool>(c.mask).data() : nullptr;
    bool pos = false, neg = false;
    // The scan stops once both signs are found; +inf is always listed before -inf, whatever the
    // row order.
    for (py::ssize_t i = 0; i < v.shape(0) && !(pos && neg); ++i) {
        if (mask && mask[i]) continue;
        pos = pos || v(i) == HUGE_VAL;
        neg = neg || v(i) == -HUGE_VAL;
    }
    if (pos) out.push_back(py::float_(HUGE_VAL));
    if (neg) out.push_back(py::float_(-HUGE_VAL));
    return out;
}

bool has_negative_zero(py::handle values) {
    // forcecast converts the values to float64.
    py::array_t<double, py::array::forcecast> a(py::reinterpret_borrow<py::object>(values));
    auto v = a.unchecked<1>();
    // -0.0 == 0.0 holds, so signbit is what separates the negative zero.
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        if (v(i) == 0.0 && std::signbit(v(i))) return true;
    return false;
}

}  // namespace vantorel::frameport
