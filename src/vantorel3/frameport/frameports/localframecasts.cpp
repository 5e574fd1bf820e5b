// Dtype casts that normalise a pandas frame column by column before the
// pandas data interface profiles it.
#include <vantorel/bridge.hpp>

#include "vantorel3/frameport/_shared/pandaskernels.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

using vantorel::frameport::set_column;

namespace {

br::Lazy pd_mod("pandas");
br::Lazy is_datetime64_any_dtype("pandas.api.types", "is_datetime64_any_dtype");
br::Lazy is_timedelta64_dtype("pandas.api.types", "is_timedelta64_dtype");

std::string kind_of(py::handle series) { return py::str(series.attr("dtype").attr("kind")).cast<std::string>(); }

// Whether every value is a whole number that fits the signed integer range
// [lo, hi_exclusive): the values a NumPy cast carries over unchanged.
bool all_whole_in(const py::array_t<double, py::array::forcecast> &values, double lo, double hi_exclusive) {
    auto v = values.unchecked<1>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        double x = v(i);
        if (!std::isfinite(x) || x < lo || x >= hi_exclusive || std::trunc(x) != x) return false;
    }
    return true;
}

// The nullable integer column of a NumPy float column whose present values
// are all whole numbers within the range of T: what pandas' cast to "Int32"
// or "Int64" makes of it (NaN becomes a masked entry whose data is 1).
template <typename T, typename F>
py::object masked_ints(py::handle series, const py::array_t<F, py::array::forcecast> &values, const char *dtype) {
    py::ssize_t n = values.shape(0);
    auto v = values.template unchecked<1>();
    py::array_t<T> data(n);
    py::array_t<bool> mask(n);
    T *d = data.mutable_data();
    bool *m = mask.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        F x = v(i);
        m[i] = std::isnan(x);
        d[i] = m[i] ? T(1) : static_cast<T>(x);
    }
    py::object pd = py::reinterpret_borrow<py::object>(pd_mod.get());
    py::object array = pd.attr("arrays").attr("IntegerArray")(data, mask);
    if (br::str(array.attr("dtype")) != dtype) br::raise_assertion("");
    py::object out = pd.attr("Series")(array, py::arg("index") = series.attr("index"), py::arg("name") = series.attr("name"),
                                       py::arg("copy") = false);
    return out.attr("__finalize__")(series, py::arg("method") = "astype");
}

// Whether every present value of a NumPy float column is whole and within
// [lo, hi_exclusive), tested at the column's own precision: the same answer
// as the test over its distinct values.
template <typename F>
bool present_whole_in(const py::array_t<F, py::array::forcecast> &values, F lo, F hi_exclusive) {
    auto v = values.template unchecked<1>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        F x = v(i);
        if (std::isnan(x)) continue;
        if (!std::isfinite(x) || x < lo || x >= hi_exclusive || std::trunc(x) != x) return false;
    }
    return true;
}

template <typename F>
py::object cast_numpy_float_to_int(py::handle series) {
    py::array_t<F, py::array::forcecast> values(series.attr("to_numpy")());
    if (present_whole_in<F>(values, F(-2147483648.0), F(2147483648.0))) return masked_ints<int32_t>(series, values, "Int32");
    if (present_whole_in<F>(values, F(-9223372036854775808.0), F(9223372036854775808.0)))
        return masked_ints<int64_t>(series, values, "Int64");
    return py::reinterpret_borrow<py::object>(series);
}

py::object cast_float_to_int(py::handle series) {
    {
        // NumPy float columns: one pass over the values, and the nullable
        // integer column built directly from them.  Half precision holds
        // nothing a double does not; extended precision is tested as it is.
        py::object dtype = series.attr("dtype");
        py::object np = py::module_::import("numpy");
        if (dtype.equal(np.attr("dtype")("float64"))) return cast_numpy_float_to_int<double>(series);
        if (dtype.equal(np.attr("dtype")("float32"))) return cast_numpy_float_to_int<float>(series);
        if (dtype.equal(np.attr("dtype")("float16"))) return cast_numpy_float_to_int<double>(series);
        if (dtype.equal(np.attr("dtype")("longdouble"))) return cast_numpy_float_to_int<long double>(series);
    }
    py::object real_values = series.attr("drop_duplicates")().attr("dropna")();
    py::object dtype = series.attr("dtype");
    py::object pd = py::reinterpret_borrow<py::object>(pd_mod.get());
    py::object np = py::module_::import("numpy");
    py::object numpy_array;
    if (dtype.equal(pd.attr("Float32Dtype")()) || dtype.equal(pd.attr("Float64Dtype")())) {
        if (!py::hasattr(dtype, "numpy_dtype")) br::raise_assertion("");
        numpy_array = real_values.attr("astype")(dtype.attr("numpy_dtype")).attr("values");
    } else if (dtype.equal(np.attr("dtype")("float32")) || dtype.equal(np.attr("dtype")("float64"))) {
        numpy_array = real_values.attr("values");
    } else {
        br::raise_value_error("Expected series with float-like dtype. Received dtype: " + br::str(dtype));
    }
    py::array_t<double, py::array::forcecast> values(numpy_array);
    if (all_whole_in(values, -2147483648.0, 2147483648.0)) return series.attr("astype")("Int32");
    if (all_whole_in(values, -9223372036854775808.0, 9223372036854775808.0)) return series.attr("astype")("Int64");
    return py::reinterpret_borrow<py::object>(series);
}

// Whether pandas counts one value as missing: 1 or 0, or -1 for a value that
// holds several (a list, a tuple, an array), which pandas tests item by item.
int missing_scalar(PyObject *v) {
    static br::Lazy isna("pandas", "isna");
    static br::Lazy np_bool("numpy", "bool_");
    if (v == Py_None) return 1;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_Check(v)) return 0;
    py::object r = isna(py::handle(v));
    if (!PyBool_Check(r.ptr()) && !py::isinstance(r, *np_bool)) return -1;
    return br::truthy(r);
}

// The column with its not-a-time markers (pandas' NaT, NumPy's NaT) as None,
// which pandas' cast to "boolean" reads as missing; the column itself when it
// holds none.
py::object nat_as_none(py::handle series) {
    br::CArray<PyObject *> values = br::object_array(series.attr("to_numpy")(py::arg("dtype") = br::builtin("object")));
    const py::ssize_t n = values.shape(0);
    PyObject *const *data = values.data();
    std::vector<py::ssize_t> nat;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = data[i];
        if (v != Py_None && !PyBool_Check(v) && !PyUnicode_Check(v) && vantorel::frameport::is_nat_object(v)) nat.push_back(i);
    }
    if (nat.empty()) return py::reinterpret_borrow<py::object>(series);
    br::CArray<PyObject *> copy = br::object_array(values.attr("copy")());
    PyObject **out = copy.mutable_data();
    for (py::ssize_t i : nat) {
        Py_INCREF(Py_None);
        Py_SETREF(out[i], Py_None);
    }
    py::object pd = py::reinterpret_borrow<py::object>(pd_mod.get());
    py::object replaced = pd.attr("Series")(copy, py::arg("index") = series.attr("index"),
                                            py::arg("name") = series.attr("name"), py::arg("copy") = false);
    return replaced.attr("__finalize__")(series);
}

py::object cast_object_to_bool(py::handle series, py::handle missing_values) {
    std::string kind = kind_of(series);
    if (kind != "O")
        br::raise_value_error("Expected series with object-like dtype. Received dtype: " + br::str(series.attr("dtype")));
    // A text value never equals True or False: when the first present value
    // of a plain object column is text, the column is not boolean.
    if (PyList_GET_SIZE(missing_values.ptr()) == 0 && py::str(series.attr("dtype")).cast<std::string>() == "object") {
        py::array raw = series.attr("to_numpy")();
        if (raw.dtype().kind() == 'O') {
            br::CArray<PyObject *> values = br::object_array(raw);
            auto n = values.shape(0);
            PyObject *const *data = values.data();
            for (py::ssize_t i = 0; i < n; ++i) {
                PyObject *v = data[i];
                int missing = missing_scalar(v);
                if (missing < 0) break;  // several values in one: pandas' own steps decide
                if (missing) continue;
                if (PyUnicode_Check(v)) return py::reinterpret_borrow<py::object>(series);
                break;
            }
        }
    }
    py::object real_values = series.attr("drop_duplicates")().attr("dropna")();
    py::object nan_like = real_values.attr("isin")(missing_values);
    py::object remaining = real_values[nan_like.attr("__invert__")()];
    if (!py::bool_(remaining.attr("isin")(py::make_tuple(true, false)).attr("all")()))
        return py::reinterpret_borrow<py::object>(series);
    py::object source = nat_as_none(series);
    // With nothing listed, the mapping below changes no value.
    if (PyList_GET_SIZE(missing_values.ptr()) == 0) return source.attr("astype")("boolean");
    py::object listed = py::reinterpret_borrow<py::object>(missing_values);
    py::object na = pd_mod.get().attr("NA");
    py::cpp_function to_na([listed, na](py::object v) -> py::object {
        int found = PySequence_Contains(listed.ptr(), v.ptr());
        if (found < 0) throw py::error_already_set();
        return found ? na : v;
    });
    return source.attr("map")(to_na, py::arg("na_action") = "ignore").attr("astype")("boolean");
}

py::object cast_object_to_string(py::handle series) {
    if (kind_of(series) != "O")
        br::raise_value_error("Expected series with object-like dtype. Received dtype: " + br::str(series.attr("dtype")));
    return series.attr("astype")(pd_mod.get().attr("StringDtype")());
}

py::object cast_timelike_units(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (py::bool_(is_datetime64_any_dtype(dtype))) {
        py::object tz = py::getattr(dtype, "tz", py::none());
        if (!tz.is_none()) {
            // pandas refuses a plain cast between zoned and naive: keep the
            // zone here and bring the unit to nanoseconds; the interface drops
            // the zone afterwards, keeping wall-clock time.
            return series.attr("astype")(pd_mod.get().attr("DatetimeTZDtype")(py::arg("unit") = "ns", py::arg("tz") = tz));
        }
        return series.attr("astype")("datetime64[ns]");
    }
    if (py::bool_(is_timedelta64_dtype(dtype))) return series.attr("astype")("timedelta64[ns]");
    br::raise_value_error("Expected series with datetime64 or timedelta64 dtypes. Received dtype: " + br::str(dtype));
}

// Every cast in turn, column by column: float columns of whole numbers to
// nullable integers, object columns to booleans or text, times to nanoseconds.
py::object apply_all_casts(const br::Args &a) {
    py::handle df = a[0], missing_values_mapping = a[1];
    py::object mapping = py::reinterpret_borrow<py::object>(missing_values_mapping);
    if (!py::bool_(mapping)) mapping = py::dict();
    py::object out = df.attr("copy")(py::arg("deep") = false);
    py::list labels(out.attr("columns"));
    for (py::handle label : labels) {
        auto column = [&]() -> py::object { return out.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), label)]; };
        if (kind_of(column()) == "f") set_column(out, label, cast_float_to_int(column()));
        if (kind_of(column()) == "O") {
            py::object listed = mapping.attr("get")(label, py::list());
            if (Py_TYPE(listed.ptr()) != &PyList_Type) br::raise_arg_type("missing_values", "list", listed);
            set_column(out, label, cast_object_to_bool(column(), listed));
        }
        if (kind_of(column()) == "O") set_column(out, label, cast_object_to_string(column()));
        py::object dtype = column().attr("dtype");
        if (py::bool_(is_datetime64_any_dtype(dtype)) || py::bool_(is_timedelta64_dtype(dtype)))
            set_column(out, label, cast_timelike_units(column()));
    }
    return out;
}

}  // namespace

VANTOREL_MODULE(localframecasts, m) {
    br::Module mod(m);
    mod.def("apply_all_casts", {"df", br::arg("missing_values_mapping").def_none()}, apply_all_casts);
    mod.def("cast_float_to_int", {"series"}, [](const br::Args &a) -> py::object { return cast_float_to_int(a[0]); });
    mod.def("cast_object_to_bool", {"series", br::arg("missing_values").is(&PyList_Type)},
            [](const br::Args &a) -> py::object { return cast_object_to_bool(a[0], a[1]); });
    mod.def("cast_object_to_string", {"series"}, [](const br::Args &a) -> py::object { return cast_object_to_string(a[0]); });
    mod.def("cast_timelike_units", {"series"}, [](const br::Args &a) -> py::object { return cast_timelike_units(a[0]); });
}
