// Column views of the pandas data interface and its training feed.
#include "vantorel3/frameport/_shared/pandascolumns.hpp"

#include <cmath>
#include <cstdlib>

namespace vantorel::frameport {

// Sets a column of a frame.  pandas reads a low reference count on the frame
// as chained assignment and warns; the frame here is a local object, so hold
// a few references while the item is set.
void set_column(py::handle frame, py::handle label, py::handle value) {
    // The borrow and its two copies are three owning references that raise the frame's count while
    // the item is set; all three drop on return, on the normal path or the throwing one.
    py::object hold1 = py::reinterpret_borrow<py::object>(frame), hold2 = hold1, hold3 = hold1;
    // A negative result leaves the Python error set, and error_already_set carries it to the
    // caller as a C++ exception.
    if (PyObject_SetItem(frame.ptr(), label.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Gives dtype.name as a std::string, e.g. "float64" or "datetime64[ns]".
std::string dtype_name(py::handle series) { return br::str(series.attr("dtype").attr("name")); }

// Only these two exact names match; another unit such as "datetime64[s]", or a name with a
// timezone, does not.
bool is_time_name(const std::string &name) { return name == "datetime64[ns]" || name == "timedelta64[ns]"; }

namespace {

// pandas.notna, datetime.datetime, datetime.timedelta and numbers.Number, held for this unit;
// pd_notna is called in non_nan and the other three are used through get() as classes for
// isinstance.
br::Lazy pd_notna("pandas", "notna");
br::Lazy py_datetime("datetime", "datetime");
br::Lazy py_timedelta("datetime", "timedelta");
br::Lazy numbers_Number("numbers", "Number");


// Possible missing values laid out for the typed columns.
struct KeySet {
    // One numeric key: d is its float value, code is its missing-value code, and i is the same
    // whole number as int64, meaningful only when is_int.
    struct Num {
        double d;
        bool is_int;
        int64_t i;
        long code;
    };
    std::vector<Num> nums;
    // The nanosecond value of each naive timestamp key, with its code.
    std::vector<std::pair<int64_t, long>> times;      // timestamps, ns
    std::vector<std::pair<int64_t, long>> durations;  // timedeltas, ns
    // The code of the first pandas NA among the items; has_na is kept apart because 0 is also what
    // the match functions return for no match.
    long na_code = 0;
    bool has_na = false;

    // items: (value, code) pairs.
    static KeySet from_items(const std::vector<std::pair<py::object, long>> &items) {
        KeySet k;
        // NA is tested by identity in the loop, so its pointer is fetched once per call.
        PyObject *NA = pandas().attr("NA").ptr();
        for (const auto &[v, code] : items) {
            PyObject *p = v.ptr();
            if (p == NA) {
                // Only the first NA sets the code; later NA items are skipped.
                if (!k.has_na) k.na_code = code, k.has_na = true;
                continue;
            }
            // NaN and NaT get no key: codes_of gives such rows code 1 before any lookup, and
            // fed_values treats them as missing anyway.
            if (is_nan_or_nat(p)) continue;
            // Datetimes are tested before timedeltas and numbers; a pandas Timestamp is a datetime
            // subclass, so it is handled here too.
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
            // Complex values are Numbers but have no single float value, so they are left out; a
            // bool passes, True becoming d 1.0 and i 1.
            if (PyObject_IsInstance(p, numbers_Number.get().ptr()) == 1 && !PyComplex_Check(p)) {
                double d = PyFloat_AsDouble(p);
                // -1.0 with an error set is the C API's failure signal, e.g. an int too large for
                // a double; such a value is dropped.
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    continue;
                }
                if (std::isnan(d)) continue;
                Num n{d, false, 0, code};
                // A whole float in [-2^63, 2^63) also gets an int key: 3.0 gives i 3 and so
                // matches 3 in an Int column, while 2.5 stays a float-only key.
                if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                    n.is_int = true;
                    // The exact integer is preferred to the double, so an int such as 2^53+1 keeps
                    // its last bit; if the conversion fails, the double cut to int64 stands in.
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
    // Linear scan where the first match wins, so with duplicate keys the earlier item's code is
    // used; 0 means not listed, and -0.0 matches 0.0.
    long match_double(double x) const {
        for (const auto &n : nums)
            if (x == n.d) return n.code;
        return 0;
    }
    // Only keys flagged is_int are compared, so a listed 2.5 never matches an integer entry.
    long match_int(int64_t v) const {
        for (const auto &n : nums)
            if (n.is_int && v == n.i) return n.code;
        return 0;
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

// Picks one of five layouts: NumPy float, integer or bool, and nanosecond time; pandas masked
// arrays as data plus mask; and any other column as an object array. A NumPy datetime in another
// unit, e.g. datetime64[s], falls through to Object.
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
            // forcecast widens any float width, such as float32, to float64; numpy_dtype keeps the
            // original.
            c.values = py::array_t<double, py::array::forcecast>(raw);
            return c;
        }
        if (k == 'i' || k == 'u' || k == 'b') {
            c.kind = ColumnData::Int;
            // bool and every integer width widen to int64; fed_values converts back through
            // numpy_dtype.
            c.values = py::array_t<int64_t, py::array::forcecast>(raw);
            return c;
        }
        if ((k == 'M' || k == 'm') && br::str(dtype).find("[ns]") != std::string::npos) {
            c.kind = ColumnData::Time;
            // view("i8") reinterprets the nanosecond counts without converting them, so NaT
            // appears as kNaT.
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
    if (py::isinstance(dtype, pandas().attr("StringDtype")) && py::hasattr(arr, "_ndarray")) {
        // The python-backed string array holds its values, NA included, in
        // an object array already.
        c.values = arr.attr("_ndarray");
        return c;
    }
    // Any other column is boxed by to_numpy with the object dtype, one Python object per entry.
    c.values = series.attr("to_numpy")(py::arg("dtype") = br::builtin("object"));
    return c;
}

// The missing-value code of every entry: 1 for a NaN or NaT, else the map's
// entry for the value, else 0.
py::array_t<int64_t> codes_of(const ColumnData &c, py::handle repr_map) {
    py::ssize_t n = c.values.shape(0);
    py::array_t<int64_t> out(n);
    int64_t *o = out.mutable_data();
    // The map's keys are sorted into typed tables once; each row then scans only the table for its
    // kind.
    KeySet keys = KeySet::from_items(dict_items(repr_map));
    switch (c.kind) {
    case ColumnData::Float: {
        auto v = py::array_t<double>(c.values).unchecked<1>();
        // NaN is code 1 whether or not the map lists one, e.g. map {-1.0: 2} gives [nan, -1.0,
        // 5.0] the codes [1, 2, 0].
        for (py::ssize_t i = 0; i < n; ++i) o[i] = std::isnan(v(i)) ? 1 : keys.match_double(v(i));
        break;
    }
    case ColumnData::Int: {
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        // An Int column holds no NaN, so only listed whole numbers match.
        for (py::ssize_t i = 0; i < n; ++i) o[i] = keys.match_int(v(i));
        break;
    }
    case ColumnData::Time: {
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        // Kind "M" is datetime64 and "m" is timedelta64; each is compared only with its own table.
        bool datetime = c.numpy_dtype.attr("kind").cast<std::string>() == "M";
        const auto &table = datetime ? keys.times : keys.durations;
        for (py::ssize_t i = 0; i < n; ++i) {
            if (v(i) == kNaT) {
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
        // A masked entry takes the code listed for pandas NA, or 0 without one; its data slot is
        // never read.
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
        // The object pointers are read in place without taking references; the stride, counted in
        // pointers, lets a strided view be walked as well.
        PyObject **data = reinterpret_cast<PyObject **>(const_cast<void *>(c.values.data()));
        py::ssize_t stride = c.values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i * stride];
            if (is_nan_or_nat(v)) {
                o[i] = 1;
                continue;
            }
            // Object entries use the dict itself, so hashing and equality are Python's: 1, 1.0 and
            // True all find the same key.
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

// The single-value form of the Object branch of codes_of: NaN or NaT gives 1, a listed value its
// code, anything else 0.
py::object map_missing_value(py::handle value, py::handle repr_map) {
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
    // Each listed value gets code 1; only whether a value is listed matters here.
    for (const auto &v : listed) items.emplace_back(v, 1);
    KeySet keys = KeySet::from_items(items);
    py::object index = series.attr("index");
    // The rebuilt column keeps the series' index and name and is built with copy=False.
    auto make_series = [&](py::object data, py::object dt) {
        return pandas().attr("Series")(data, py::arg("index") = index, py::arg("dtype") = dt, py::arg("name") = series.attr("name"),
                                   py::arg("copy") = false);
    };
    // Time columns are always turned into seconds, replacing or not; with replace off, any NaT
    // raises a ValueError instead.
    if (c.kind == ColumnData::Time) {
        // The caller's dtype name, not c.numpy_dtype, chooses between timestamps (ts_seconds and
        // the times table) and durations.
        bool datetime = dtype == "datetime64[ns]";
        const auto &table = datetime ? keys.times : keys.durations;
        double rep = replace ? py::float_(py::reinterpret_borrow<py::object>(replacement)).cast<double>() : 0.0;
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        py::array_t<double> out(n);
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            int64_t x = v(i);
            bool missing = x == kNaT;
            // Listed values count as missing only when replacing; with replace off, a listed
            // timestamp is converted like any other.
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
                // E.g. 1500000000 ns becomes 1.5.
                o[i] = datetime ? ts_seconds(x) : td_seconds(x);
            }
        }
        return make_series(out, py::str("float64"));
    }
    // With replace off, a non-time column is returned as it is.
    if (!replace) return py::reinterpret_borrow<py::object>(series);
    switch (c.kind) {
    case ColumnData::Float:
    case ColumnData::Int:
    case ColumnData::Masked: {
        // Float columns and masked float columns take the double path; Int and masked int columns
        // take the int64 path.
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
                // NaN, masked and listed values all become rep, because match_double returns code
                // 1 here for any listed value; e.g. listed [-1.0] and rep 0.0 turn [1.0, nan,
                // -1.0] into [1.0, 0.0, 0.0].
                o[i] = (m || std::isnan(x) || keys.match_double(x)) ? rep : x;
            }
            // Converting back to numpy_dtype and building the Series with the series' own dtype
            // keeps float32 or a nullable float type; masked entries come back filled, not masked.
            return make_series(out.attr("astype")(c.numpy_dtype), series.attr("dtype"));
        }
        // The replacement goes through int(), so a float replacement is cut to a whole number.
        int64_t rep = py::int_(py::reinterpret_borrow<py::object>(replacement)).cast<int64_t>();
        auto v = py::array_t<int64_t>(c.values).unchecked<1>();
        const bool *mask = c.kind == ColumnData::Masked ? py::array_t<bool>(c.mask).data() : nullptr;
        py::array_t<int64_t> out(n);
        int64_t *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = ((mask && mask[i]) || keys.match_int(v(i))) ? rep : v(i);
        return make_series(out.attr("astype")(c.numpy_dtype), series.attr("dtype"));
    }
    case ColumnData::Object: {
        // A Python set gives hash-based membership, so a listed 1 also catches True or 1.0
        // entries.
        py::set listed_set;
        for (const auto &v : listed) listed_set.add(v);
        // copy() leaves the column's own array untouched and returns a C-contiguous array, so
        // plain indexing of data is valid below.
        py::array out = c.values.attr("copy")();
        PyObject **data = reinterpret_cast<PyObject **>(out.mutable_data());
        PyObject *NA = pandas().attr("NA").ptr();
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i];
            // None, NA, NaN and NaT are always missing; the set is consulted only when something
            // is listed, and an unhashable entry makes PySet_Contains raise.
            bool missing = v == Py_None || v == NA || is_nan_or_nat(v);
            if (!missing && listed.size()) {
                int r = PySet_Contains(listed_set.ptr(), v);
                if (r < 0) throw py::error_already_set();
                missing = r == 1;
            }
            if (missing) {
                // The array owns one reference per slot: the replacement gains one before it is
                // stored, and the displaced value loses the one the slot held.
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
    // n is the list's length; each item is read by borrowed pointer.
    py::ssize_t n = py::len(lst);
    py::array_t<int64_t> out(n);
    int64_t *o = out.mutable_data();
    PyObject *NA = pandas().attr("NA").ptr();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(lst.ptr(), i);
        // None, NA and any NaT become kNaT.
        if (v == Py_None || v == NA || is_nat_object(v)) {
            o[i] = kNaT;
        } else if (PyFloat_Check(v) || PyLong_Check(v)) {
            double x = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
            // Non-bool ints take an exact path: iv seconds times 10^9, with |iv| < 9.2e9 so that
            // the product stays below 2^63; e.g. 5 gives 5000000000. A bool goes through the
            // double path, True giving 10^9.
            if (PyLong_Check(v) && !PyBool_Check(v)) {
                long long iv = PyLong_AsLongLong(v);
                if (!PyErr_Occurred() && std::llabs(iv) < 9200000000LL) {
                    o[i] = iv * 1000000000LL;
                    continue;
                }
                // An int the bound rejects, or one that fails to convert, falls back to the double
                // x.
                PyErr_Clear();
            }
            // A NaN float becomes kNaT; any other value goes through seconds_to_ns, which raises
            // when out of range.
            o[i] = std::isnan(x) ? kNaT : seconds_to_ns(x);
        } else {
            py::handle h(v);
            // Anything else, such as a string, is parsed by pandas Timestamp or Timedelta and read
            // as its nanosecond value.
            o[i] = (datetime ? pandas().attr("Timestamp")(h) : pandas().attr("Timedelta")(h)).attr("value").cast<int64_t>();
        }
    }
    return out;
}

}  // namespace vantorel::frameport
