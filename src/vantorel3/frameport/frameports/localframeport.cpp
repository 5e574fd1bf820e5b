// The data interface over an in-memory pandas DataFrame.
//
// Statistics are whole-column pandas and NumPy operations; the training feed
// (missing-value codes, replacement of missing values, timestamps and
// durations turned into seconds, batches) and the way back from seconds run
// here over NumPy buffers.
#include <vantorel/bridge.hpp>
#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

br::Lazy pd_mod("pandas");
br::Lazy np_mod("numpy");
br::Lazy get_index_fn("vantorel3.utils.voidhelpers", "get_index");
br::Lazy td_convert("vantorel3.utils.calendarhelpers", "np_timedelta64_to_timedelta");
br::Lazy deepcopy("copy", "deepcopy");
br::Lazy pd_isna("pandas", "isna");
br::Lazy pd_notna("pandas", "notna");
br::Lazy is_bool_dtype("pandas.api.types", "is_bool_dtype");
br::Lazy is_numeric_dtype("pandas.api.types", "is_numeric_dtype");
br::Lazy is_datetime64_any_dtype("pandas.api.types", "is_datetime64_any_dtype");
br::Lazy is_timedelta64_dtype("pandas.api.types", "is_timedelta64_dtype");
br::Lazy is_integer_dtype("pandas.api.types", "is_integer_dtype");
br::Lazy is_unsigned_integer_dtype("pandas.api.types", "is_unsigned_integer_dtype");
br::Lazy py_datetime("datetime", "datetime");
br::Lazy py_timedelta("datetime", "timedelta");
br::Lazy numbers_Number("numbers", "Number");

constexpr int64_t NAT = INT64_MIN;
const char *const NAN_FIRST_MSG =
    "If a float-type nan is in the possible missing values, it must be first\n                        in the list.";

// Sets a column of a frame.  pandas reads a low reference count on the frame
// as chained assignment and warns; the frame here is a local object, so hold
// a few references while the item is set.
void set_column(py::handle frame, py::handle label, py::handle value) {
    py::object hold1 = py::reinterpret_borrow<py::object>(frame), hold2 = hold1, hold3 = hold1;
    if (PyObject_SetItem(frame.ptr(), label.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object pd() { return py::reinterpret_borrow<py::object>(pd_mod.get()); }
py::object np() { return py::reinterpret_borrow<py::object>(np_mod.get()); }
std::string dtype_name(py::handle series) { return br::str(series.attr("dtype").attr("name")); }
bool truthy(py::handle o) { return py::bool_(py::reinterpret_borrow<py::object>(o)); }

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

int64_t floordiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Seconds of a duration as pandas' Timedelta.total_seconds gives them.
double td_seconds(int64_t ns) {
    int64_t us = floordiv(ns, 1000);
    int64_t days = floordiv(us, 86400000000LL);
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
    static PyObject *NaT = pd_mod.get().attr("NaT").ptr();
    if (v == NaT) return true;
    static PyObject *dt64 = np_mod.get().attr("datetime64").ptr();
    static PyObject *td64 = np_mod.get().attr("timedelta64").ptr();
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(dt64)) ||
        PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(td64))) {
        return truthy(np_mod.get().attr("isnat")(py::handle(v)));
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

// ------------------------------------------------------------ column views

// How a column's values are laid out, read once per column.
struct ColumnData {
    enum Kind { Float, Int, Time, Masked, Object } kind;
    py::array values;     // Float: float64; Int / Time / Masked-int: int64; Masked-float: float64; Object: object
    py::array mask;       // Masked: bool
    bool masked_float = false;
    py::object numpy_dtype;  // the dtype of the numpy values (before widening)
};

ColumnData read_column(py::handle series) {
    ColumnData c;
    py::object dtype = series.attr("dtype");
    py::object arr = series.attr("array");
    py::object npd = np().attr("dtype");
    if (py::isinstance(dtype, npd)) {
        char k = py::cast<py::dtype>(dtype).kind();
        py::object raw = series.attr("to_numpy")();
        c.numpy_dtype = dtype;
        if (k == 'f') {
            c.kind = ColumnData::Float;
            c.values = py::array_t<double, py::array::forcecast>(raw);
            return c;
        }
        if (k == 'i' || k == 'u' || k == 'b') {
            c.kind = ColumnData::Int;
            c.values = py::array_t<int64_t, py::array::forcecast>(raw);
            return c;
        }
        if ((k == 'M' || k == 'm') && br::str(dtype).find("[ns]") != std::string::npos) {
            c.kind = ColumnData::Time;
            c.values = py::array(raw.attr("view")("i8"));
            return c;
        }
    } else if (py::hasattr(arr, "_mask") && py::hasattr(arr, "_data")) {
        c.kind = ColumnData::Masked;
        py::array data = arr.attr("_data");
        c.numpy_dtype = data.attr("dtype");
        c.masked_float = data.dtype().kind() == 'f';
        if (c.masked_float)
            c.values = py::array_t<double, py::array::forcecast>(data);
        else
            c.values = py::array_t<int64_t, py::array::forcecast>(data);
        c.mask = py::array_t<bool, py::array::forcecast>(arr.attr("_mask"));
        return c;
    }
    c.kind = ColumnData::Object;
    if (py::isinstance(dtype, pd().attr("StringDtype")) && py::hasattr(arr, "_ndarray")) {
        // The python-backed string array holds its values, NA included, in
        // an object array already.
        c.values = arr.attr("_ndarray");
        return c;
    }
    c.values = series.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"));
    return c;
}

// Possible missing values laid out for the typed columns.
struct KeySet {
    struct Num {
        double d;
        bool is_int;
        int64_t i;
        long code;
    };
    std::vector<Num> nums;
    std::vector<std::pair<int64_t, long>> times;      // timestamps, ns
    std::vector<std::pair<int64_t, long>> durations;  // timedeltas, ns
    long na_code = 0;
    bool has_na = false;

    // items: (value, code) pairs.
    static KeySet from_items(const std::vector<std::pair<py::object, long>> &items) {
        KeySet k;
        PyObject *NA = pd_mod.get().attr("NA").ptr();
        for (const auto &[v, code] : items) {
            PyObject *p = v.ptr();
            if (p == NA) {
                if (!k.has_na) k.na_code = code, k.has_na = true;
                continue;
            }
            if (is_nan_or_nat(p)) continue;
            if (PyObject_IsInstance(p, py_datetime.get().ptr()) == 1) {
                py::object ts = pd().attr("Timestamp")(v);
                if (ts.attr("tz").is_none()) k.times.emplace_back(ts.attr("value").cast<int64_t>(), code);
                continue;
            }
            if (PyObject_IsInstance(p, py_timedelta.get().ptr()) == 1) {
                k.durations.emplace_back(pd().attr("Timedelta")(v).attr("value").cast<int64_t>(), code);
                continue;
            }
            if (PyObject_IsInstance(p, numbers_Number.get().ptr()) == 1 && !PyComplex_Check(p)) {
                double d = PyFloat_AsDouble(p);
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    continue;
                }
                if (std::isnan(d)) continue;
                Num n{d, false, 0, code};
                if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                    n.is_int = true;
                    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(p));
                    if (!as_int) {
                        PyErr_Clear();
                        n.i = static_cast<int64_t>(d);
                    } else {
                        n.i = PyLong_AsLongLong(as_int.ptr());
                        if (PyErr_Occurred()) PyErr_Clear(), n.i = static_cast<int64_t>(d);
                    }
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
};

std::vector<std::pair<py::object, long>> dict_items(py::handle d) {
    std::vector<std::pair<py::object, long>> out;
    for (auto item : py::reinterpret_borrow<py::dict>(d))
        out.emplace_back(py::reinterpret_borrow<py::object>(item.first), item.second.cast<long>());
    return out;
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
        for (py::ssize_t i = 0; i < n; ++i) o[i] = std::isnan(v(i)) ? 1 : keys.match_double(v(i));
        break;
    }
    case ColumnData::Int: {
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = keys.match_int(v(i));
        break;
    }
    case ColumnData::Time: {
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        bool datetime = c.numpy_dtype.attr("kind").cast<std::string>() == "M";
        const auto &table = datetime ? keys.times : keys.durations;
        for (py::ssize_t i = 0; i < n; ++i) {
            if (v(i) == NAT) {
                o[i] = 1;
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
        if (c.masked_float) {
            auto v = py::array_t<double>(c.values).unchecked<1>();
            for (py::ssize_t i = 0; i < n; ++i)
                o[i] = m(i) ? keys.na_code : (std::isnan(v(i)) ? 1 : keys.match_double(v(i)));
        } else {
            auto v = py::array_t<int64_t>(c.values).unchecked<1>();
            for (py::ssize_t i = 0; i < n; ++i) o[i] = m(i) ? keys.na_code : keys.match_int(v(i));
        }
        break;
    }
    case ColumnData::Object: {
        PyObject **data = reinterpret_cast<PyObject **>(const_cast<void *>(c.values.data()));
        py::ssize_t stride = c.values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i * stride];
            if (is_nan_or_nat(v)) {
                o[i] = 1;
                continue;
            }
            PyObject *code = PyDict_GetItemWithError(repr_map.ptr(), v);
            if (!code) {
                if (PyErr_Occurred()) throw py::error_already_set();
                o[i] = 0;
            } else {
                o[i] = PyLong_AsLongLong(code);
            }
        }
        break;
    }
    }
    return out;
}

py::object map_missing_value(py::handle value, py::handle repr_map) {
    if (is_nan_or_nat(value.ptr())) return py::int_(1);
    PyObject *code = PyDict_GetItemWithError(repr_map.ptr(), value.ptr());
    if (!code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::int_(0);
    }
    return br::check_result(py::reinterpret_borrow<py::object>(code), &PyLong_Type, "int");
}

py::dict repr_map_of(py::handle pmv) {
    py::dict m;
    for (py::handle v : pmv) m[v] = get_index_fn(v, pmv) + py::int_(1);
    return m;
}

std::vector<py::object> non_nan(py::handle values) {
    std::vector<py::object> out;
    for (py::handle v : values)
        if (truthy(pd_notna(v))) out.push_back(py::reinterpret_borrow<py::object>(v));
    return out;
}

// The column fed to the model with its missing values replaced; timestamps
// and durations as float seconds.  `replacement` is the dtype's neutral value.
py::object fed_values(py::handle series, const ColumnData &c, const std::vector<py::object> &listed,
                      py::handle replacement, bool replace, const std::string &dtype) {
    py::ssize_t n = c.values.shape(0);
    std::vector<std::pair<py::object, long>> items;
    for (const auto &v : listed) items.emplace_back(v, 1);
    KeySet keys = KeySet::from_items(items);
    py::object index = series.attr("index");
    auto make_series = [&](py::object data, py::object dt) {
        return pd().attr("Series")(data, py::arg("index") = index, py::arg("dtype") = dt, py::arg("name") = series.attr("name"),
                                   py::arg("copy") = false);
    };
    if (c.kind == ColumnData::Time) {
        bool datetime = dtype == "datetime64[ns]";
        const auto &table = datetime ? keys.times : keys.durations;
        double rep = replace ? py::float_(py::reinterpret_borrow<py::object>(replacement)).cast<double>() : 0.0;
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        py::array_t<double> out(n);
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            int64_t x = v(i);
            bool missing = x == NAT;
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
                o[i] = (m || std::isnan(x) || keys.match_double(x)) ? rep : x;
            }
            return make_series(out.attr("astype")(c.numpy_dtype), series.attr("dtype"));
        }
        int64_t rep = py::int_(py::reinterpret_borrow<py::object>(replacement)).cast<int64_t>();
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        const bool *mask = c.kind == ColumnData::Masked ? py::array_t<bool>(c.mask).data() : nullptr;
        py::array_t<int64_t> out(n);
        int64_t *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = ((mask && mask[i]) || keys.match_int(v(i))) ? rep : v(i);
        return make_series(out.attr("astype")(c.numpy_dtype), series.attr("dtype"));
    }
    case ColumnData::Object: {
        py::set listed_set;
        for (const auto &v : listed) listed_set.add(v);
        py::array out = c.values.attr("copy")();
        PyObject **data = reinterpret_cast<PyObject **>(out.mutable_data());
        PyObject *NA = pd_mod.get().attr("NA").ptr();
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i];
            bool missing = v == Py_None || v == NA || is_nan_or_nat(v);
            if (!missing && listed.size()) {
                int r = PySet_Contains(listed_set.ptr(), v);
                if (r < 0) throw py::error_already_set();
                missing = r == 1;
            }
            if (missing) {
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
    PyObject *NA = pd_mod.get().attr("NA").ptr();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(lst.ptr(), i);
        if (v == Py_None || v == NA || is_nat_object(v)) {
            o[i] = NAT;
        } else if (PyFloat_Check(v) || PyLong_Check(v)) {
            double x = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
            if (PyLong_Check(v) && !PyBool_Check(v)) {
                long long iv = PyLong_AsLongLong(v);
                if (!PyErr_Occurred() && std::llabs(iv) < 9200000000LL) {
                    o[i] = iv * 1000000000LL;
                    continue;
                }
                PyErr_Clear();
            }
            o[i] = std::isnan(x) ? NAT : seconds_to_ns(x);
        } else {
            py::handle h(v);
            o[i] = (datetime ? pd().attr("Timestamp")(h) : pd().attr("Timedelta")(h)).attr("value").cast<int64_t>();
        }
    }
    return out;
}

py::object cast_value(py::handle value) {
    py::object np_ = np();
    if (py::isinstance(value, np_.attr("timedelta64"))) return td_convert(value).attr("total_seconds")();
    if (py::isinstance(value, np_.attr("datetime64")) && py::object(value.attr("dtype")).equal(np_.attr("dtype")("datetime64[ns]")))
    {
        py::object item = value.attr("item")();
        PyObject *q = PyNumber_TrueDivide(item.ptr(), py::float_(1e9).ptr());
        if (!q) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(q);
    }
    if (PyObject_IsInstance(value.ptr(), py_datetime.get().ptr()) == 1) return value.attr("timestamp")();
    if (PyObject_IsInstance(value.ptr(), py_timedelta.get().ptr()) == 1) return value.attr("total_seconds")();
    return py::reinterpret_borrow<py::object>(value);
}

// ------------------------------------------------------- distinct values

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

    py::object take() const {
        py::array_t<int64_t> idx(static_cast<py::ssize_t>(first.size()));
        std::copy(first.begin(), first.end(), idx.mutable_data());
        return values.attr("take")(idx);
    }
};

// Open addressing on 64-bit keys; grows as distinct values come.
class KeyTable {
  public:
    KeyTable() { resize(64); }
    // The slot's distinct index, or -1 with the key inserted as `next`.
    int64_t find_or_insert(uint64_t key, int64_t next) {
        if ((size_ + 1) * 2 > keys_.size()) resize(keys_.size() * 2);
        size_t mask = keys_.size() - 1;
        for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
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
    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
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
    size_t size_ = 0;
};

template <typename KeyOf>
void count_keys(Distinct &d, py::ssize_t n, const bool *mask, KeyOf key_of) {
    KeyTable table;
    for (py::ssize_t i = 0; i < n; ++i) {
        uint64_t key;
        if ((mask && mask[i]) || !key_of(i, key)) {
            ++d.missing;
            continue;
        }
        int64_t at = table.find_or_insert(key, static_cast<int64_t>(d.first.size()));
        if (at < 0) {
            d.first.push_back(i);
            d.counts.push_back(1);
        } else {
            ++d.counts[at];
        }
    }
    d.present = n - d.missing;
    d.ok = true;
}

// Counts over a NumPy buffer of a fixed-width type; `mask` marks masked
// entries of a nullable column.
void count_numeric(Distinct &d, const py::array &values, const bool *mask) {
    d.values = values;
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
                if (x == 0.0) x = 0.0;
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
                key = bits;
                return true;
            });
        return;
    }
    bool timelike = kind == 'M' || kind == 'm';
    if (!(kind == 'i' || kind == 'u' || kind == 'b' || timelike)) return;
    if (timelike && size != 8) return;
    if (size != 1 && size != 2 && size != 4 && size != 8) return;
    count_keys(d, n, mask, [&](py::ssize_t i, uint64_t &key) {
        key = 0;
        std::memcpy(&key, base + i * stride, static_cast<size_t>(size));
        return !(timelike && static_cast<int64_t>(key) == NAT);
    });
}

// Counts over the values of a python-backed string column: its entries are
// texts or pandas' NA, and anything else leaves the column to pandas.
void count_texts(Distinct &d, const py::array &values) {
    PyObject *NA = pd_mod.get().attr("NA").ptr();
    py::ssize_t n = values.shape(0);
    py::ssize_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
    PyObject *const *data = static_cast<PyObject *const *>(values.data());
    py::dict seen;
    Distinct out;
    out.values = values;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = data[i * stride];
        if (!PyUnicode_CheckExact(v)) {
            if (v != NA) return;
            ++out.missing;
            continue;
        }
        PyObject *at = PyDict_GetItemWithError(seen.ptr(), v);
        if (at) {
            ++out.counts[PyLong_AsSsize_t(at)];
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object index = py::int_(static_cast<py::ssize_t>(out.first.size()));
        if (PyDict_SetItem(seen.ptr(), v, index.ptr()) < 0) throw py::error_already_set();
        out.first.push_back(i);
        out.counts.push_back(1);
    }
    out.present = n - out.missing;
    out.ok = true;
    d = std::move(out);
}

Distinct distinct_of(py::handle series, bool texts_only = false) {
    Distinct d;
    py::object dtype = series.attr("dtype");
    if (texts_only && !py::isinstance(dtype, pd().attr("StringDtype"))) return d;
    if (py::isinstance(dtype, np().attr("dtype"))) {
        count_numeric(d, py::array(series.attr("to_numpy")()), nullptr);
        return d;
    }
    py::object arr = series.attr("array");
    if (py::isinstance(dtype, pd().attr("StringDtype"))) {
        if (br::str(dtype.attr("storage")) == "python" && py::hasattr(arr, "_ndarray")) {
            py::array values = arr.attr("_ndarray");
            if (values.dtype().kind() == 'O' && values.ndim() == 1) count_texts(d, values);
        }
        return d;
    }
    if (py::isinstance(arr, pd().attr("arrays").attr("IntegerArray")) ||
        py::isinstance(arr, pd().attr("arrays").attr("BooleanArray"))) {
        py::array data = arr.attr("_data");
        py::array_t<bool, py::array::forcecast> mask(arr.attr("_mask"));
        if (data.ndim() == 1 && mask.ndim() == 1 && mask.shape(0) == data.shape(0)) count_numeric(d, data, mask.data());
    }
    return d;
}

// Entries that pandas' isna flags, counted over the column's buffer when its
// layout allows; None otherwise.
py::object fast_na_count(py::handle series) {
    py::object dtype = series.attr("dtype");
    int64_t count = 0;
    if (py::isinstance(dtype, np().attr("dtype"))) {
        py::array values = series.attr("to_numpy")();
        char kind = values.dtype().kind();
        py::ssize_t n = values.shape(0), stride = values.strides(0);
        const char *base = static_cast<const char *>(values.data());
        if (kind == 'i' || kind == 'u' || kind == 'b') return py::reinterpret_borrow<py::object>(np().attr("int64")(0));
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
                count += x == NAT;
            }
        } else {
            return py::none();
        }
        return np().attr("int64")(count);
    }
    py::object arr = series.attr("array");
    if (py::isinstance(dtype, pd().attr("StringDtype"))) {
        if (br::str(dtype.attr("storage")) != "python" || !py::hasattr(arr, "_ndarray")) return py::none();
        py::array values = arr.attr("_ndarray");
        if (values.dtype().kind() != 'O' || values.ndim() != 1) return py::none();
        PyObject *NA = pd_mod.get().attr("NA").ptr();
        py::ssize_t n = values.shape(0);
        py::ssize_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
        PyObject *const *data = static_cast<PyObject *const *>(values.data());
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i * stride];
            if (PyUnicode_CheckExact(v)) continue;
            if (v != NA) return py::none();
            ++count;
        }
        return np().attr("int64")(count);
    }
    if (py::isinstance(arr, pd().attr("arrays").attr("IntegerArray")) ||
        py::isinstance(arr, pd().attr("arrays").attr("BooleanArray"))) {
        py::array_t<bool, py::array::forcecast> mask(arr.attr("_mask"));
        const bool *m = mask.data();
        for (py::ssize_t i = 0; i < mask.shape(0); ++i) count += m[i];
        return np().attr("int64")(count);
    }
    return py::none();
}

py::object na_count(py::handle series) {
    py::object count = fast_na_count(series);
    if (!count.is_none()) return count;
    return series.attr("isna")().attr("sum")();
}

// A calendar part of every timestamp of a datetime64[ns] column, as pandas'
// datetime accessor gives it: int32 values, or float64 with NaN on the rows
// of NaT when the column has any.
py::object calendar_part(py::handle column, const std::string &part) {
    py::array_t<int64_t> ns(column.attr("to_numpy")().attr("view")("i8"));
    auto v = ns.unchecked<1>();
    py::ssize_t n = v.shape(0);
    std::vector<int32_t> values(static_cast<size_t>(n));
    bool any_nat = false;
    constexpr int64_t day_ns = 86400LL * 1000000000LL;
    for (py::ssize_t i = 0; i < n; ++i) {
        int64_t x = v(i);
        if (x == NAT) {
            any_nat = true;
            values[i] = 0;
            continue;
        }
        int64_t days = floordiv(x, day_ns);
        int64_t in_day = x - days * day_ns;
        int32_t r;
        if (part == "second") {
            r = static_cast<int32_t>((in_day / 1000000000LL) % 60);
        } else if (part == "minute") {
            r = static_cast<int32_t>((in_day / 60000000000LL) % 60);
        } else if (part == "hour") {
            r = static_cast<int32_t>(in_day / 3600000000000LL);
        } else if (part == "dow") {
            r = static_cast<int32_t>(((days + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday; Monday is 0
        } else {
            // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
            int64_t z = days + 719468;
            int64_t era = (z >= 0 ? z : z - 146096) / 146097;
            int64_t doe = z - era * 146097;
            int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
            int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
            int64_t mp = (5 * doy + 2) / 153;
            int64_t day = doy - (153 * mp + 2) / 5 + 1;
            int64_t month = mp < 10 ? mp + 3 : mp - 9;
            int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
            r = static_cast<int32_t>(part == "day" ? day : part == "month" ? month : year);
        }
        values[i] = r;
    }
    py::object data;
    if (any_nat) {
        py::array_t<double> out(n);
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = v(i) == NAT ? std::nan("") : static_cast<double>(values[i]);
        data = out;
    } else {
        py::array_t<int32_t> out(n);
        std::copy(values.begin(), values.end(), out.mutable_data());
        data = out;
    }
    return pd().attr("Series")(data, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                               py::arg("copy") = false);
}

bool has_negative_zero(py::handle values) {
    py::array_t<double, py::array::forcecast> a(py::reinterpret_borrow<py::object>(values));
    auto v = a.unchecked<1>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        if (v(i) == 0.0 && std::signbit(v(i))) return true;
    return false;
}

bool dtype_test(br::Lazy &test, const std::string &name) { return truthy(test(py::str(name))); }

bool is_time_name(const std::string &name) { return name == "datetime64[ns]" || name == "timedelta64[ns]"; }

// ------------------------------------------------------------------ batches

struct BatchState {
    py::object iface, profileset;
    long long batch_size;
    bool started = false;
    long long next_batch = 0, num_batches = 0;
    std::vector<py::object> names;
    std::vector<py::object> arrays;
};

}  // namespace

VANTOREL_MODULE(localframeport, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object pdm = pd(), npm = np();
    py::object ColumnType = py::module_::import("vantorel3.fieldkind").attr("ColumnType");
    py::module_ frameport = py::module_::import("vantorel3.frameport");
    py::object DataInterface = frameport.attr("DataInterface");
    py::object replace_spaces = frameport.attr("_replace_spaces");
    py::module_ casts = py::module_::import("vantorel3.frameport.frameports.localframecasts");
    m.attr("localframecasts") = casts;
    py::object typing = py::module_::import("typing");

    // ----------------------------------------------------------- class tables
    py::object NA = pdm.attr("NA");
    py::dict type_map_tf, fieldkind_map, missing_values_type_map, replacement;
    struct Row {
        const char *name, *tf, *kind;
        py::object missing;
        py::object rep;
    };
    auto ct = [&](const char *n) { return ColumnType.attr(n); };
    py::object f32nan = npm.attr("float32")("nan"), f64nan = npm.attr("float64")("nan");
    py::object dtnat = npm.attr("datetime64")("NaT", "ns"), tdnat = npm.attr("timedelta64")("NaT", "ns");
    py::str fffd(std::string("\xEF\xBF\xBD"));
    std::vector<Row> rows = {
        {"boolean", "bool", "BOOLEAN", py::list(py::make_tuple(NA)), py::bool_(false)},
        {"Int32", "int32", "INTEGER", py::list(py::make_tuple(NA)), py::int_(0)},
        {"Int64", "int64", "LONG", py::list(py::make_tuple(NA)), py::int_(0)},
        {"UInt32", "uint32", "INTEGER", py::list(py::make_tuple(NA)), py::int_(0)},
        {"UInt64", "uint64", "LONG", py::list(py::make_tuple(NA)), py::int_(0)},
        {"Float32", "float32", "FLOAT", py::list(py::make_tuple(NA)), py::float_(0.0)},
        {"Float64", "float64", "DOUBLE", py::list(py::make_tuple(NA)), py::float_(0.0)},
        {"string", "string", "STRING", py::list(py::make_tuple(NA)), fffd},
        {"bool", "bool", "BOOLEAN", py::list(), py::bool_(false)},
        {"int32", "int32", "INTEGER", py::list(), py::int_(0)},
        {"int64", "int64", "LONG", py::list(), py::int_(0)},
        {"uint32", nullptr, nullptr, py::list(), py::int_(0)},
        {"uint64", nullptr, nullptr, py::list(), py::int_(0)},
        {"float32", "float32", "FLOAT", py::list(py::make_tuple(f32nan)), py::float_(0.0)},
        {"float64", "float64", "DOUBLE", py::list(py::make_tuple(f64nan)), py::float_(0.0)},
        {"datetime64[ns]", "float64", "DATETIME", py::list(py::make_tuple(dtnat)), py::float_(0.0)},
        {"timedelta64[ns]", "int64", "LONG", py::list(py::make_tuple(tdnat)), py::int_(0)},
    };
    for (auto &r : rows) {
        if (r.tf) {
            type_map_tf[r.name] = tf.attr(r.tf);
            fieldkind_map[r.name] = ct(r.kind);
        }
        missing_values_type_map[r.name] = r.missing;
        replacement[r.name] = r.rep;
    }

    br::ClassBuilder b(mod, "PandasDataInterface", py::make_tuple(DataInterface));
    auto cls = b.cls_cell();
    auto S = &PyUnicode_Type;
    b.doc("Data interface over an in-memory pandas DataFrame.");
    b.annotation("_type_map_tf", typing.attr("Dict"));
    b.annotation("_fieldkind_map", typing.attr("Dict"));
    b.annotation("_missing_values_type_map", typing.attr("Dict"));
    b.annotation("_missing_value_type_replacement", typing.attr("Dict"));
    b.attr("_type_map_tf", type_map_tf);
    b.attr("_fieldkind_map", fieldkind_map);
    b.attr("_missing_values_type_map", missing_values_type_map);
    b.attr("_missing_value_type_replacement", replacement);

    // ---------------------------------------------------------- construction
    b.method("__init__", {"self", "df"}, [cls, replace_spaces](const br::Args &a) -> py::object {
        py::handle self = a[0], df = a[1];
        if (truthy(df.attr("empty"))) br::raise_value_error("df can't be empty");
        py::list labels(df.attr("columns"));
        // Two labels that become one internal name would make every later
        // look-up ambiguous: refuse the frame before anything is recorded.
        py::dict seen;
        for (py::handle label : labels) {
            if (Py_TYPE(label.ptr()) != &PyUnicode_Type) replace_spaces(label);  // its argument type error
            py::object internal = replace_spaces(label);
            if (seen.contains(internal)) {
                py::object first = seen[internal];
                br::raise_value_error("Column labels " + br::repr(first) + " and " + br::repr(label) +
                                      " both become the internal column name " + br::repr(internal) +
                                      "; give the columns names that stay distinct.");
            }
            seen[internal] = label;
        }
        py::dict raw;
        py::list dtypes(df.attr("dtypes"));
        for (size_t i = 0; i < labels.size(); ++i) raw[py::str(labels[i])] = py::str(dtypes[i].attr("name"));
        self.attr("_schema_raw") = raw;
        py::object copy = df.attr("copy")(py::arg("deep") = true);
        self.attr("_df") = self.attr("_apply_pandas_preprocessing")(copy);
        py::dict mapping;
        py::list internal(self.attr("_df").attr("columns"));
        for (size_t i = 0; i < labels.size(); ++i) mapping[internal[i]] = labels[i];
        self.attr("column_name_mapping") = mapping;
        br::super_attr(*cls, self, "__init__")(df);
        return py::none();
    });

    b.method("_get_missing_values_column_map", {"self"}, [](const br::Args &a) -> py::object {
        py::dict out;
        py::object table = a[0].attr("_missing_values_type_map");
        py::object df = a[0].attr("_df");
        py::list cols(df.attr("columns"));
        py::list dtypes(df.attr("dtypes"));
        for (size_t i = 0; i < cols.size(); ++i) {
            py::str name(dtypes[i].attr("name"));
            if (!table.contains(name)) {
                std::string msg = "Unknown dtype '" + br::str(name) + "'; dtype not supported.";
                br::raise_key_error(py::str(msg));
            }
            out[cols[i]] = deepcopy(table[name]);
        }
        return out;
    });

    b.property("inv_column_name_mapping", [](const br::Args &a) -> py::object {
        py::dict out;
        for (auto item : py::dict(a[0].attr("column_name_mapping"))) out[item.second] = item.first;
        return out;
    });

    b.method("_non_nan_missing_values", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        py::dict map = a[0].attr("missing_values_column_map");
        if (!map.contains(a[1])) br::raise_key_error(py::str("Column " + br::str(a[1]) + " not found in missing_values_column_map"));
        py::list out;
        for (auto &v : non_nan(map[a[1]])) out.append(v);
        return out;
    });

    b.staticmethod("_remove_timezones", {"df"}, [](const br::Args &a) -> py::object {
        py::handle df = a[0];
        py::object TZ = pd().attr("DatetimeTZDtype");
        py::list labels(df.attr("columns"));
        for (py::handle label : labels) {
            py::object col = df[label];
            if (py::isinstance(col.attr("dtype"), TZ)) set_column(df, label, col.attr("dt").attr("tz_localize")(py::none()));
        }
        return py::reinterpret_borrow<py::object>(df);
    });

    b.method("_apply_pandas_preprocessing", {"self", "df"}, [casts, replace_spaces](const br::Args &a) -> py::object {
        py::object out = casts.attr("apply_all_casts")(a[1]);
        py::list names;
        for (py::handle label : out.attr("columns")) names.append(replace_spaces(label));
        out.attr("columns") = names;
        return a[0].attr("_remove_timezones")(out);
    });

    b.property("raw_dataframe", [](const br::Args &a) -> py::object { return a[0].attr("_df"); });
    b.property("columns", [](const br::Args &a) -> py::object { return py::list(a[0].attr("_df").attr("columns")); });
    b.property("num_rows", [](const br::Args &a) -> py::object { return py::int_(py::len(a[0].attr("_df"))); });

    // ------------------------------------------------------- datetime parts
    b.method("expand_datetime", {"self", br::arg("col").is(S), br::arg("exogenous_features").is(&PyList_Type)},
             [](const br::Args &a) -> py::object {
                 py::object column = a[0].attr("_df")[a[1]];
                 static const std::vector<std::pair<const char *, const char *>> parts = {
                     {"second", "second"}, {"minute", "minute"}, {"hour", "hour"}, {"day", "day"},
                     {"dow", "dayofweek"}, {"month", "month"},   {"year", "year"}};
                 auto attr_of = [](const std::string &name) -> const char * {
                     for (const auto &p : parts)
                         if (name == p.first) return p.second;
                     return nullptr;
                 };
                 for (py::handle f : a[2]) {
                     if (!PyUnicode_Check(f.ptr()) || !attr_of(br::str(f))) {
                         py::list valid;
                         for (const auto &p : parts) valid.append(py::str(p.first));
                         br::raise_value_error("Cannot expand column " + br::str(a[1]) + " with exogenous features " +
                                               br::repr(a[2]) + ". Valid exogenous features are " + br::repr(valid));
                     }
                 }
                 py::dict out;
                 py::object dtype = column.attr("dtype");
                 bool native = py::isinstance(dtype, np().attr("dtype")) && br::str(dtype) == "datetime64[ns]";
                 for (py::handle f : a[2]) {
                     py::str name(br::str(a[1]) + "_" + br::str(f));
                     if (out.contains(name)) continue;
                     out[name] = native ? calendar_part(column, br::str(f)) : column.attr("dt").attr(attr_of(br::str(f)));
                 }
                 return pd().attr("DataFrame")(out);
             });

    b.staticmethod("_infer_datetime_format_from_sample", {"col", br::arg("sample_size").def(py::int_(10))},
                   [](const br::Args &a) -> py::object {
                       py::object values = a[0].attr("dropna")().attr("unique")();
                       py::object sample = values[py::slice(py::none(), py::reinterpret_borrow<py::object>(a[1]), py::none())];
                       for (py::handle v : sample) {
                           try {
                               py::object ts = pd().attr("to_datetime")(v, py::arg("errors") = "raise");
                               return ts.attr("strftime")("%Y-%m-%d");
                           } catch (py::error_already_set &e) {
                               if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) continue;
                               throw;
                           }
                       }
                       return py::none();
                   });

    // ---------------------------------------------------------- statistics
    b.memoised("get_column_dtype", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        py::object df = a[0].attr("_df");
        if (PySequence_Contains(df.attr("columns").ptr(), a[1].ptr()) != 1)
            br::raise_key_error(py::str("Cannot get ColumnType for " + br::str(a[1]) + " as it is not in dataframe"));
        std::string name = dtype_name(df[a[1]]);
        py::dict table = a[0].attr("_fieldkind_map");
        if (!table.contains(name))
            br::raise_type_error("Cannot get ColumnType for " + br::str(a[1]) + " as dtype " + name + " is not supported.");
        return table[py::str(name)];
    });

    b.method("_get_tf_signature", {"self", "profileset", br::arg("batch_size").is_optional(&PyLong_Type).def_none()},
             [](const br::Args &a) -> py::object {
                 static br::Lazy TensorSpec("tensorflow", "TensorSpec");
                 static br::Lazy int32("tensorflow", "int32");
                 py::object shape = a.is_none(2) ? py::object(py::list()) : py::object(py::make_tuple(a[2]));
                 py::object df = a[0].attr("_df");
                 py::object table = a[0].attr("_type_map_tf");
                 py::dict sig;
                 for (py::handle item : a[1].attr("items")()) {
                     py::object name = item[py::int_(0)], meta = item[py::int_(1)];
                     py::object dtype = table[py::str(dtype_name(df[name]))];
                     sig[name] = TensorSpec(py::arg("shape") = shape, py::arg("dtype") = dtype);
                     py::object gap = meta.attr("gapprofile");
                     if (!gap.is_none()) sig[gap.attr("name")] = TensorSpec(py::arg("shape") = shape, py::arg("dtype") = *int32);
                 }
                 return sig;
             });

    b.method("get_quantiles", {"self", br::arg("cols").is(&PyTuple_Type), br::arg("num_quantiles").is(&PyLong_Type)},
             [](const br::Args &a) -> py::object {
                 py::dict out;
                 for (py::handle col : a[1]) {
                     py::object lst = a[0].attr("missing_values_column_map")[col];
                     out[col] = a[0].attr("_get_quantiles")(col, a[2], py::tuple(lst));
                 }
                 return out;
             });

    b.memoised("_get_quantiles",
               {"self", br::arg("col").is(S), br::arg("num_quantiles").is(&PyLong_Type),
                br::arg("possible_missing_values").is(&PyTuple_Type)},
               [](const br::Args &a) -> py::object {
                   py::handle self = a[0], col = a[1];
                   long long num = a[2].cast<long long>();
                   if (num <= 0) br::raise_value_error("num_quantiles must be greater than 0");
                   long long n = std::min(num, self.attr("num_rows").cast<long long>());
                   if (self.attr("get_nunique")(col).cast<long long>() == 0)
                       br::raise_value_error("Cannot calculate quantiles for column '" + br::str(col) +
                                             "' which contains no numerical values.");
                   py::object s = self.attr("_df")[col];
                   std::string name = dtype_name(s);
                   bool timelike = dtype_test(is_datetime64_any_dtype, name) || dtype_test(is_timedelta64_dtype, name);
                   if (dtype_test(is_bool_dtype, name) || !(dtype_test(is_numeric_dtype, name) || timelike))
                       br::raise_type_error("Column must be numerical or interpretable as a datetime/timestamp.");
                   // Missing-like entries are dropped below; only the other
                   // listed values need a membership pass over the column.
                   py::object selection = s;
                   py::list listed;
                   for (auto &v : non_nan(a[3])) listed.append(v);
                   if (py::len(listed)) selection = s.attr("loc")[s.attr("isin")(listed).attr("__invert__")()];
                   if (dtype_test(is_integer_dtype, name))
                       selection = selection.attr("astype")("float64").attr("dropna")();
                   else
                       selection = selection.attr("dropna")();
                   py::object probs = np().attr("linspace")(0, 1, n);
                   py::list values;
                   py::object selected_dtype = selection.attr("dtype");
                   py::object selected_values;
                   if (!timelike && selected_dtype.equal(np().attr("dtype")("float64")) && py::len(selection) > 0)
                       selected_values = selection.attr("to_numpy")();
                   if (selected_values && !has_negative_zero(selected_values)) {
                       // pandas hands a float64 column without missing values
                       // to NumPy's percentile at the probabilities times 100;
                       // the order statistics it picks are the same in a sorted
                       // copy, which NumPy sorts much faster than it selects.
                       // (Only -0.0 and 0.0 are equal values that differ, and
                       // which of them a selection picks depends on the order.)
                       py::object sorted = np().attr("sort")(selected_values);
                       py::object q = np().attr("percentile")(sorted, probs.attr("__mul__")(py::float_(100.0)),
                                                              py::arg("method") = "linear", py::arg("overwrite_input") = true);
                       values = q.attr("tolist")();
                       return self.attr("_post_process_quantiles")(col, values);
                   }
                   py::object q = selection.attr("quantile")(probs);
                   if (timelike) {
                       py::array_t<int64_t> ns(q.attr("astype")("int64").attr("to_numpy")());
                       for (py::ssize_t i = 0; i < ns.shape(0); ++i)
                           values.append(py::float_(static_cast<double>(ns.at(i)) / 1e9));
                   } else {
                       values = q.attr("tolist")();
                   }
                   return self.attr("_post_process_quantiles")(col, values);
               });

    b.method("_as_possible_missing_value", {"self", br::arg("col").is(S), "value"}, [](const br::Args &a) -> py::object {
        std::string name = br::str(a[0].attr("_schema")[a[1]]);
        if (!is_time_name(name) || !(PyFloat_Check(a[2].ptr()) || PyLong_Check(a[2].ptr())))
            return py::reinterpret_borrow<py::object>(a[2]);
        // The quantile is a value of the column in seconds: find that value.
        double seconds = py::float_(py::reinterpret_borrow<py::object>(a[2]));
        py::array_t<int64_t> ns(a[0].attr("_df")[a[1]].attr("to_numpy")().attr("view")("i8"));
        auto v = ns.unchecked<1>();
        int64_t found = NAT;
        for (py::ssize_t i = 0; i < v.shape(0); ++i)
            if (v(i) != NAT && static_cast<double>(v(i)) / 1e9 == seconds) {
                found = v(i);
                break;
            }
        if (found == NAT) found = seconds_to_ns(seconds);
        return name == "datetime64[ns]" ? pd().attr("Timestamp")(py::int_(found)) : pd().attr("Timedelta")(py::int_(found));
    });

    b.memoised("get_categories", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        return a[0].attr("_get_categories")(a[1], a[0].attr("_df")).attr("tolist")();
    });

    b.method("_get_categories", {"self", br::arg("col").is(S), "df"}, [](const br::Args &a) -> py::object {
        py::object nn = a[0].attr("_non_nan_missing_values")(py::arg("col") = a[1]);
        py::object column = a[2][a[1]];
        // pandas' own hashing is as quick for numbers; texts are read here.
        Distinct distinct = distinct_of(column, /*texts_only=*/true);
        py::object values = distinct.ok ? distinct.take() : column.attr("dropna")().attr("unique")();
        py::object ndarray = np().attr("ndarray");
        if (!py::isinstance(values, ndarray)) {
            py::object dtype = values.attr("dtype");
            if (py::hasattr(dtype, "numpy_dtype"))
                values = values.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"));
            else
                values = np().attr("array")(values);
        }
        if (py::len(nn) == 0) return values;
        std::string kind = br::str(values.attr("dtype").attr("kind"));
        py::object listed = (kind == "M" || kind == "m") ? np().attr("array")(nn, py::arg("dtype") = values.attr("dtype"))
                                                         : py::object(nn);
        py::object keep = np().attr("isin")(values, listed, py::arg("assume_unique") = true).attr("__invert__")();
        return values[keep];
    });

    b.memoised("get_frequencies", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        py::object df = a[0].attr("_df");
        py::object s = df[a[1]];
        Distinct distinct = distinct_of(s);
        if (distinct.ok) {
            py::object cats = a[0].attr("_get_categories")(a[1], df);
            if (py::len(cats) == distinct.first.size()) {
                // Every distinct value is a category, in the same order: the
                // share of each among the present entries.
                py::list out(distinct.counts.size());
                double total = static_cast<double>(distinct.present);
                for (size_t i = 0; i < distinct.counts.size(); ++i)
                    PyList_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(static_cast<double>(distinct.counts[i]) / total));
                return out;
            }
            py::object counts = s.attr("value_counts")(py::arg("normalize") = true, py::arg("dropna") = true, py::arg("sort") = false);
            return counts.attr("reindex")(cats).attr("tolist")();
        }
        py::object counts = s.attr("value_counts")(py::arg("normalize") = true, py::arg("dropna") = true, py::arg("sort") = false);
        py::object cats = a[0].attr("_get_categories")(a[1], df);
        return counts.attr("reindex")(cats).attr("tolist")();
    });

    b.method("get_unique_diff", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        std::string col = br::str(a[1]);
        if (a[0].attr("get_nunique")(a[1]).cast<long long>() == 0)
            br::raise_value_error("Cannot calculate unique diff for column '" + col + "' which contains no numerical values.");
        py::object s = a[0].attr("_df")[a[1]];
        std::string name = dtype_name(s);
        bool timelike = dtype_test(is_datetime64_any_dtype, name) || dtype_test(is_timedelta64_dtype, name);
        if (dtype_test(is_bool_dtype, name) || !(dtype_test(is_numeric_dtype, name) || timelike) ||
            dtype_test(is_unsigned_integer_dtype, name))
            br::raise_type_error("Cannot calculate unique diff for column '" + col + "' which has dtype `" + name + "`.");
        py::object diffs = s.attr("dropna")().attr("diff")().attr("iloc")[py::slice(py::int_(1), py::none(), py::none())].attr("unique")();
        if (timelike) diffs = diffs.attr("__truediv__")(np().attr("timedelta64")(1, "s"));
        return diffs.attr("tolist")();
    });

    b.memoised("get_min_value", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        std::string col = br::str(a[1]);
        if (a[0].attr("get_nunique")(a[1]).cast<long long>() == 0)
            br::raise_value_error("Cannot get minimum value for column '" + col + "' which contains no numerical values.");
        py::object s = a[0].attr("_df")[a[1]];
        std::string name = dtype_name(s);
        bool timelike = dtype_test(is_datetime64_any_dtype, name) || dtype_test(is_timedelta64_dtype, name);
        if (dtype_test(is_bool_dtype, name) || !(dtype_test(is_numeric_dtype, name) || timelike))
            br::raise_type_error("Cannot calculate min value for column '" + col + "' which has dtype `" + name + "`.");
        py::object minimum = s.attr("min")();
        if (timelike) return py::float_(static_cast<double>(minimum.attr("value").cast<int64_t>()) / 1e9);
        return minimum;
    });

    b.memoised("get_missing_value_frequencies", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        py::object present = a[0].attr("get_unique_missing_values")(a[1]);
        py::object total = a[0].attr("get_missing_value_count")(a[1]);
        py::object s = a[0].attr("_df")[a[1]];
        py::list out;
        for (py::handle v : present) {
            py::object count = truthy(pd_isna(v)) ? na_count(s)
                                                  : s.attr("isin")(py::make_tuple(v)).attr("sum")();
            out.append(count.attr("__truediv__")(total));
        }
        return out;
    });

    b.method("get_unique_missing_values", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        py::object lst = a[0].attr("missing_values_column_map")[a[1]];
        return br::check_result(a[0].attr("_get_unique_missing_values")(a[1], py::tuple(lst)), &PyList_Type, "list");
    });

    b.memoised("_get_unique_missing_values",
               {"self", br::arg("col").is(S), br::arg("potential_missing_values").is(&PyTuple_Type)},
               [](const br::Args &a) -> py::object {
                   py::object s = a[0].attr("_df")[a[1]];
                   py::list out;
                   bool any_na = false, na_known = false;
                   py::object non_nan_unique;
                   for (py::handle v : a[2]) {
                       if (truthy(pd_isna(v))) {
                           if (!na_known) {
                               py::object count = fast_na_count(s);
                               any_na = count.is_none() ? truthy(s.attr("isna")().attr("any")()) : truthy(count);
                               na_known = true;
                           }
                           if (any_na) out.append(v);
                       } else {
                           if (!non_nan_unique) non_nan_unique = s.attr("dropna")().attr("unique")();
                           int r = PySequence_Contains(non_nan_unique.ptr(), v.ptr());
                           if (r < 0) throw py::error_already_set();
                           if (r) out.append(v);
                       }
                   }
                   return out;
               });

    b.method("get_missing_value_count", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        py::object nn = a[0].attr("_non_nan_missing_values")(py::arg("col") = a[1]);
        return br::check_result(a[0].attr("_get_all_missing_value_count")(a[1], py::tuple(nn)), &PyLong_Type, "int");
    });

    b.memoised("_get_all_missing_value_count",
               {"self", br::arg("col").is(S), br::arg("non_nan_missing_values").is(&PyTuple_Type)},
               [](const br::Args &a) -> py::object {
                   py::object s = a[0].attr("_df")[a[1]];
                   py::object total = na_count(s);
                   if (py::len(a[2])) total = total + s.attr("isin")(py::list(py::reinterpret_borrow<py::object>(a[2]))).attr("sum")();
                   return py::int_(total.attr("item")());
               });

    b.memoised("get_nunique", {"self", br::arg("col").is(S)}, [](const br::Args &a) -> py::object {
        return py::int_(py::len(a[0].attr("get_categories")(a[1])));
    });

    {
        py::object cached_property = py::module_::import("functools").attr("cached_property");
        py::object fn = b.function("_schema", {"self"}, [](const br::Args &a) -> py::object {
            py::dict out;
            py::object df = a[0].attr("_df");
            py::list cols(df.attr("columns"));
            py::list dtypes(df.attr("dtypes"));
            for (size_t i = 0; i < cols.size(); ++i) out[py::str(cols[i])] = py::str(dtypes[i].attr("name"));
            return out;
        });
        b.attr("_schema", cached_property(fn));
    }

    b.property(
        "_schema_raw", [](const br::Args &a) -> py::object { return a[0].attr("_schema_raw_"); },
        [](const br::Args &a) -> py::object {
            br::check_exact(a[1], &PyDict_Type, "schema");
            a[0].attr("_schema_raw_") = a[1];
            return py::none();
        });

    b.staticmethod("_cast_value_to_tf_acceptable_type", {"value"},
                   [](const br::Args &a) -> py::object { return cast_value(a[0]); });

    // -------------------------------------------------------- training feed
    b.method("_prepare_df_for_tensorflow", {"self", "profileset"}, [](const br::Args &a) -> py::object {
        py::handle self = a[0];
        // Columns are only ever replaced here, never written in place, so a
        // shallow copy keeps the interface's own frame untouched.
        py::object out = self.attr("_df").attr("copy")(py::arg("deep") = false);
        py::dict schema = self.attr("_schema");
        py::dict replacements = self.attr("_missing_value_type_replacement");
        py::object check = self.attr("_check_float_nan_assumption");
        for (py::handle item : a[1].attr("items")()) {
            py::object name = item[py::int_(0)], meta = item[py::int_(1)];
            std::string dtype = br::str(schema[name]);
            py::object gap = meta.attr("gapprofile");
            bool has_gap = !gap.is_none();
            if (!has_gap && !is_time_name(dtype)) continue;
            py::object column = out[name];
            ColumnData data = read_column(column);
            std::vector<py::object> listed;
            py::object rep = py::none();
            if (has_gap) {
                py::object pmv = gap.attr("possible_missing_values");
                rep = replacements[py::str(dtype)];
                check(pmv);
                br::check_exact(pmv, &PyList_Type, "possible_missing_values");
                set_column(out, gap.attr("name"),
                           pd().attr("Series")(codes_of(data, repr_map_of(pmv)), py::arg("index") = column.attr("index"),
                                               py::arg("name") = gap.attr("name")));
                listed = non_nan(pmv);
            }
            set_column(out, name, fed_values(column, data, listed, rep, has_gap, dtype));
        }
        return out;
    });

    b.staticmethod("_check_float_nan_assumption", {br::arg("possible_missing_values").is(&PyList_Type)},
                   [](const br::Args &a) -> py::object {
                       py::object np_ = np();
                       for (py::handle v : a[0]) {
                           bool candidate = PyFloat_Check(v.ptr()) || py::isinstance(v, np_.attr("timedelta64")) ||
                                            py::isinstance(v, np_.attr("datetime64"));
                           if (!candidate || !truthy(np_.attr("isnan")(v))) continue;
                           if (get_index_fn(v, a[0]).cast<long long>() != 0) br::raise_value_error(NAN_FIRST_MSG);
                       }
                       return py::none();
                   });

    b.staticmethod("_map_missing_values", {"value", br::arg("missing_value_repr_map").is(&PyDict_Type)},
                   [](const br::Args &a) -> py::object { return map_missing_value(a[0], a[1]); });

    b.staticmethod("_replace_missing_values",
                   {"column_values", br::arg("possible_missing_values").is(&PyList_Type), "replacement"},
                   [](const br::Args &a) -> py::object {
                       py::list listed;
                       for (auto &v : non_nan(a[1])) listed.append(v);
                       py::object filled = a[0].attr("fillna")(a[2]);
                       if (py::len(listed)) {
                           py::object mask = filled.attr("isin")(listed);
                           if (truthy(mask.attr("any")())) {
                               py::object loc = filled.attr("loc"), hold1 = filled, hold2 = filled;
                               loc[mask] = a[2];
                           }
                       }
                       return filled;
                   });

    b.staticmethod("_get_missing_value_representation",
                   {"column_values", br::arg("possible_missing_values").is(&PyList_Type)},
                   [](const br::Args &a) -> py::object {
                       py::dict map = repr_map_of(a[1]);
                       ColumnData data = read_column(a[0]);
                       return pd().attr("Series")(codes_of(data, map), py::arg("index") = a[0].attr("index"));
                   });

    // The batch generator: inert until first advanced.
    br::ClassBuilder gen(mod, "_BatchGenerator", py::make_tuple());
    gen.doc("Yields the training batches of a pandas data interface.");
    gen.method("__iter__", {"self"}, [](const br::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a[0]); });
    gen.method("__next__", {"self"}, [](const br::Args &a) -> py::object {
        py::object capsule = a[0].attr("_state");
        auto *st = static_cast<BatchState *>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
        if (!st->started) {
            st->started = true;
            long long rows = st->iface.attr("num_rows").cast<long long>();
            if (st->batch_size > rows)
                br::raise_value_error("Batch size " + std::to_string(st->batch_size) + " is larger than the number of rows " +
                                      std::to_string(rows));
            if (st->batch_size == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
                throw py::error_already_set();
            }
            st->num_batches = rows / st->batch_size;
            py::object prepared = st->iface.attr("_prepare_df_for_tensorflow")(py::arg("profileset") = st->profileset);
            for (py::handle name : prepared.attr("columns")) {
                st->names.push_back(py::reinterpret_borrow<py::object>(name));
                py::object column = prepared[name];
                py::object arr = column.attr("array");
                py::object values = (py::isinstance(column.attr("dtype"), pd().attr("StringDtype")) && py::hasattr(arr, "_ndarray"))
                                        ? py::object(arr.attr("_ndarray"))
                                        : py::object(column.attr("to_numpy")());
                st->arrays.push_back(np().attr("ascontiguousarray")(values));
            }
        }
        if (st->next_batch >= st->num_batches) {
            st->arrays.clear();
            PyErr_SetNone(PyExc_StopIteration);
            throw py::error_already_set();
        }
        long long lo = st->next_batch * st->batch_size, hi = lo + st->batch_size;
        ++st->next_batch;
        py::dict batch;
        py::slice rows(lo, hi, 1);
        for (size_t i = 0; i < st->names.size(); ++i) batch[st->names[i]] = st->arrays[i][rows];
        return batch;
    });
    py::object Generator = gen.build();
    py::delattr(m, "_BatchGenerator");

    b.method("_generate_data", {"self", "profileset", br::arg("batch_size").is(&PyLong_Type)},
             [Generator](const br::Args &a) -> py::object {
                 auto *st = new BatchState{py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]),
                                           a[2].cast<long long>()};
                 py::capsule cap(st, [](void *p) { delete static_cast<BatchState *>(p); });
                 py::object g = Generator();
                 g.attr("_state") = cap;
                 return g;
             });

    // ------------------------------------------------------- back to a frame
    b.method("from_tensors", {"self", br::arg("tensors").is(&PyDict_Type), "profileset", br::varkw()},
             [](const br::Args &a) -> py::object {
                 py::handle self = a[0];
                 py::dict tensors = py::reinterpret_borrow<py::dict>(a[1]);
                 py::dict mapping = self.attr("column_name_mapping");
                 py::dict inverse = self.attr("inv_column_name_mapping");
                 py::dict schema = self.attr("_schema");
                 py::dict raw = self.attr("_schema_raw");
                 py::object impute = self.attr("impute_missing_values");
                 py::object decode = self.attr("decode_byte_strings");
                 static br::Lazy tf_string("tensorflow", "string");
                 py::object TZ = pd().attr("DatetimeTZDtype");
                 py::object pandas_dtype = py::module_::import("pandas.api.types").attr("pandas_dtype");
                 py::dict columns;
                 for (py::handle item : a[2].attr("items")()) {
                     py::object name = item[py::int_(0)], meta = item[py::int_(1)];
                     if (!mapping.contains(name)) br::raise_key_error(name);
                     py::object external = mapping[name];
                     if (!tensors.contains(name)) br::raise_key_error(name);
                     py::object tensor = tensors[name];
                     py::list values = np().attr("asarray")(tensor).attr("tolist")();
                     py::object gap = meta.attr("gapprofile");
                     if (!gap.is_none()) {
                         py::object gname = gap.attr("name");
                         if (!tensors.contains(gname)) br::raise_key_error(gname);
                         py::list codes = np().attr("asarray")(tensors[gname]).attr("tolist")();
                         values = impute(py::arg("values") = values, py::arg("missing_value_reprs") = codes,
                                         py::arg("possible_missing_values") = py::list(gap.attr("possible_missing_values")));
                     }
                     if (py::hasattr(tensor, "dtype") && py::object(tensor.attr("dtype")).equal(tf_string.get()))
                         values = decode(py::arg("values") = values);
                     std::string dtype = br::str(schema[inverse[external]]);
                     py::object series;
                     if (is_time_name(dtype)) {
                         py::array_t<int64_t> ns = list_to_ns(values, dtype == "datetime64[ns]");
                         series = pd().attr("Series")(ns.attr("view")(dtype == "datetime64[ns]" ? "M8[ns]" : "m8[ns]"));
                     } else {
                         series = pd().attr("Series")(values, py::arg("dtype") = dtype);
                     }
                     py::object target = pandas_dtype(raw[py::str(external)]);
                     if (py::isinstance(target, TZ) && br::str(series.attr("dtype")) == "datetime64[ns]") {
                         // Generated values are wall-clock times: put the
                         // recorded zone back on them.
                         py::object ambiguous = np().attr("zeros")(py::len(series), py::arg("dtype") = "bool");
                         series = series.attr("dt").attr("tz_localize")(target.attr("tz"), py::arg("ambiguous") = ambiguous,
                                                                        py::arg("nonexistent") = "shift_forward");
                     }
                     columns[external] = series.attr("astype")(target);
                 }
                 return pd().attr("DataFrame")(columns);
             });

    b.build();
}
