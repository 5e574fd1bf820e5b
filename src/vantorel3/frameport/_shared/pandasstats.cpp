// Column statistics of the pandas data interface, read over column buffers.
#include "vantorel3/frameport/_shared/pandasstats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantorel::frameport {

using vantorel::utils::floor_div;

// Builds an int64 index array from the first-occurrence positions and lets NumPy's take pick those
// entries, so the result keeps the buffer's dtype; for floats, whichever of -0.0 and 0.0 came
// first is the one returned.
py::object Distinct::take() const {
    py::array_t<int64_t> idx(static_cast<py::ssize_t>(first.size()));
    std::copy(first.begin(), first.end(), idx.mutable_data());
    return values.attr("take")(idx);
}

namespace {

// Open addressing on 64-bit keys; grows as distinct values come.
class KeyTable {
  public:
    // The capacity starts at 64 and only ever doubles, so it stays a power of two and `mask` below
    // can stand in for a modulo.
    KeyTable() { resize(64); }
    // The slot's distinct index, or -1 with the key inserted as `next`.
    int64_t find_or_insert(uint64_t key, int64_t next) {
        // Grows before inserting whenever one more key would fill more than half the slots; at
        // capacity 64 with 32 keys, 33 * 2 = 66 > 64 doubles it to 128. Keeping at least half the
        // slots free guarantees the probe loop reaches an empty slot.
        if ((size_ + 1) * 2 > keys_.size()) resize(keys_.size() * 2);
        size_t mask = keys_.size() - 1;
        for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            // A slot is empty exactly when its index is negative, so key 0 needs no sentinel of
            // its own.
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
    // Scrambles the key's bits so that keys differing only in low bits, such as consecutive
    // integers, land far apart in the table instead of in one run of slots.
    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    // Reinserts every occupied slot into fresh vectors of the new capacity, keeping each key's
    // distinct index; `size_` is unchanged because the keys are the same.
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

// One pass that fills `first`, `counts` and `missing` of `d`: `key_of(i, key)` writes entry i's
// key and returns false when the entry is missing. `first` and `counts` grow together, so a
// distinct index from the table addresses both.
template <typename KeyOf>
void count_keys(Distinct &d, py::ssize_t n, const bool *mask, KeyOf key_of) {
    KeyTable table;
    for (py::ssize_t i = 0; i < n; ++i) {
        uint64_t key;
        // A masked entry counts as missing before its buffer value is looked at, so the
        // placeholder stored under a mask never becomes a key.
        if ((mask && mask[i]) || !key_of(i, key)) {
            ++d.missing;
            continue;
        }
        // The next distinct index is the current size of `first`; a fresh key returns -1 and its
        // position starts a count of 1.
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
    // The buffer is kept even when its kind is not read below; in that case `ok` stays false and
    // the caller is expected to fall back to pandas.
    d.values = values;
    py::ssize_t n = values.shape(0), stride = values.strides(0);
    const char *base = static_cast<const char *>(values.data());
    char kind = values.dtype().kind();
    py::ssize_t size = values.itemsize();
    // Only float64 and float32 are read; a float of any other width returns with `ok` still false.
    if (kind == 'f') {
        if (size == 8)
            count_keys(d, n, mask, [&](py::ssize_t i, uint64_t &key) {
                double x;
                std::memcpy(&x, base + i * stride, 8);
                if (std::isnan(x)) return false;
                // -0.0 compares equal to 0.0, so this turns both into +0.0 and they share one key.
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
                // The 32-bit pattern is zero-extended; all entries of a column have the same
                // width, so distinct patterns stay distinct keys.
                key = bits;
                return true;
            });
        return;
    }
    bool timelike = kind == 'M' || kind == 'm';
    if (!(kind == 'i' || kind == 'u' || kind == 'b' || timelike)) return;
    if (timelike && size != 8) return;
    // The key is the entry's raw bytes with the upper bytes left zero; sign extension is not
    // needed, because within one column equal values have equal bytes.
    if (size != 1 && size != 2 && size != 4 && size != 8) return;
    count_keys(d, n, mask, [&](py::ssize_t i, uint64_t &key) {
        key = 0;
        std::memcpy(&key, base + i * stride, static_cast<size_t>(size));
        // Only time kinds have a missing value (NaT); integer and boolean entries are always
        // present.
        return !(timelike && static_cast<int64_t>(key) == kNaT);
    });
}

// Counts over the values of a python-backed string column: its entries are
// texts or pandas' NA, and anything else leaves the column to pandas.
void count_texts(Distinct &d, const py::array &values) {
    PyObject *NA = pandas().attr("NA").ptr();
    py::ssize_t n = values.shape(0);
    // The stride is counted in pointer-sized elements so `data` can be indexed directly.
    py::ssize_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
    PyObject *const *data = static_cast<PyObject *const *>(values.data());
    py::dict seen;
    // The counts are built in a local and moved into `d` only after a full pass, so an early
    // return on an unexpected entry leaves `d` with `ok` false.
    Distinct out;
    out.values = values;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = data[i * stride];
        // Only exact str objects are counted here; subclasses and other objects (other than
        // pandas' NA) send the whole column back to pandas.
        if (!PyUnicode_CheckExact(v)) {
            if (v != NA) return;
            ++out.missing;
            continue;
        }
        // The dict hashes and compares the texts as the interpreter does and maps each one to its
        // distinct index; a null result is either a new text or an error, which the following
        // PyErr_Occurred check tells apart.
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

}  // namespace

Distinct distinct_of(py::handle series, bool texts_only) {
    Distinct d;
    py::object dtype = series.attr("dtype");
    // With `texts_only`, any column that is not a StringDtype column returns unread, with `ok`
    // false.
    if (texts_only && !py::isinstance(dtype, pandas().attr("StringDtype"))) return d;
    if (py::isinstance(dtype, numpy().attr("dtype"))) {
        count_numeric(d, py::array(series.attr("to_numpy")()), nullptr);
        return d;
    }
    py::object arr = series.attr("array");
    if (py::isinstance(dtype, pandas().attr("StringDtype"))) {
        // Only python-backed storage is read, and only when it exposes an object ndarray of one
        // dimension; other string storage returns with `ok` false.
        if (br::str(dtype.attr("storage")) == "python" && py::hasattr(arr, "_ndarray")) {
            py::array values = arr.attr("_ndarray");
            if (values.dtype().kind() == 'O' && values.ndim() == 1) count_texts(d, values);
        }
        return d;
    }
    if (py::isinstance(arr, pandas().attr("arrays").attr("IntegerArray")) ||
        py::isinstance(arr, pandas().attr("arrays").attr("BooleanArray"))) {
        py::array data = arr.attr("_data");
        py::array_t<bool, py::array::forcecast> mask(arr.attr("_mask"));
        // The mask is force-cast to bool and must match the data in length before its pointer is
        // handed on.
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
        // Integer and boolean columns of NumPy dtype cannot hold a missing entry, so their count
        // is 0 without scanning.
        if (kind == 'i' || kind == 'u' || kind == 'b') return py::reinterpret_borrow<py::object>(numpy().attr("int64")(0));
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
                count += x == kNaT;
            }
        } else {
            return py::none();
        }
        return numpy().attr("int64")(count);
    }
    py::object arr = series.attr("array");
    if (py::isinstance(dtype, pandas().attr("StringDtype"))) {
        if (br::str(dtype.attr("storage")) != "python" || !py::hasattr(arr, "_ndarray")) return py::none();
        py::array values = arr.attr("_ndarray");
        if (values.dtype().kind() != 'O' || values.ndim() != 1) return py::none();
        PyObject *NA = pandas().attr("NA").ptr();
        py::ssize_t n = values.shape(0);
        py::ssize_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
        PyObject *const *data = static_cast<PyObject *const *>(values.data());
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = data[i * stride];
            if (PyUnicode_CheckExact(v)) continue;
            // Any entry that is neither an exact str nor pandas' NA makes the count unreadable
            // here, and None goes back to the caller.
            if (v != NA) return py::none();
            ++count;
        }
        return numpy().attr("int64")(count);
    }
    if (py::isinstance(arr, pandas().attr("arrays").attr("IntegerArray")) ||
        py::isinstance(arr, pandas().attr("arrays").attr("BooleanArray"))) {
        py::array_t<bool, py::array::forcecast> mask(arr.attr("_mask"));
        const bool *m = mask.data();
        // In a masked integer or boolean column the missing entries are exactly the set mask bits.
        for (py::ssize_t i = 0; i < mask.shape(0); ++i) count += m[i];
        return numpy().attr("int64")(count);
    }
    return py::none();
}

py::object na_count(py::handle series) {
    py::object count = fast_na_count(series);
    if (!count.is_none()) return count;
    // Fallback: pandas' own isna, summed.
    return series.attr("isna")().attr("sum")();
}

// A calendar part of every timestamp of a datetime64[ns] column, as pandas'
// datetime accessor gives it: int32 values, or float64 with NaN on the rows
// of NaT when the column has any.
py::object calendar_part(py::handle column, const std::string &part) {
    // Reads the timestamps as raw int64 nanoseconds since the epoch.
    py::array_t<int64_t> ns(column.attr("to_numpy")().attr("view")("i8"));
    auto v = ns.unchecked<1>();
    py::ssize_t n = v.shape(0);
    std::vector<int32_t> values(static_cast<size_t>(n));
    bool any_nat = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        int64_t x = v(i);
        if (x == kNaT) {
            any_nat = true;
            values[i] = 0;
            continue;
        }
        // Floor division keeps `in_day` in [0, kDayNs) for times before the epoch: x = -1 gives
        // days = -1 and in_day = kDayNs - 1, which reads as 23:59:59 on the previous day.
        int64_t days = floor_div(x, vantorel::utils::kDayNs);
        int64_t in_day = x - days * vantorel::utils::kDayNs;
        int32_t r;
        if (part == "second") {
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
            // Every part name other than those above lands here; "day" and "month" pick those
            // fields, and any other name yields the year.
            r = static_cast<int32_t>(part == "day" ? day : part == "month" ? month : year);
        }
        values[i] = r;
    }
    py::object data;
    // A single NaT makes the whole result float64, so its rows can hold NaN; the 0 placeholders
    // are never emitted.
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
    return pandas().attr("Series")(data, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                               py::arg("copy") = false);
}

bool has_negative_zero(py::handle values) {
    // The values are force-cast to float64 first.
    py::array_t<double, py::array::forcecast> a(py::reinterpret_borrow<py::object>(values));
    auto v = a.unchecked<1>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        if (v(i) == 0.0 && std::signbit(v(i))) return true;
    return false;
}


}  // namespace vantorel::frameport
