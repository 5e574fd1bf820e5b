// A pandas DataFrame as a Spark DataFrame.  Columns that Spark would read
// wrongly are handed to it as Python values first: a missing value of an
// object, category or nullable column as None (a null), a nullable integer
// as an exact integer and a pandas Timestamp as a plain datetime (so a
// timestamp).  When Spark refuses the frame, the columns that mix missing
// values with values other than floats are turned into text (their missing
// values staying missing) and Spark is asked once more; the caller's frame
// is never changed.
#include <vantorel/arrays.hpp>
#include <vantorel/bridge.hpp>

#include <datetime.h>

#include <cstdint>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object pd, object_type, PySparkException, CategoricalDtype, BaseMaskedDtype;
};

Imports &imp() {
    static Imports *i = new Imports();  // lives as long as the process
    return *i;
}

// The entries of a column as an object array, and which of them are missing.
std::pair<br::CArray<PyObject *>, br::CArray<bool>> entries(py::handle column) {
    return {br::object_array(column.attr("to_numpy")(py::arg("dtype") = imp().object_type)),
            br::c_array<bool>(column.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"))};
}

bool problematic(py::handle column) {
    auto [values, missing] = entries(column);
    py::ssize_t n = values.size();
    PyObject *const *v = values.data();
    const bool *m = missing.data();
    bool has_nan = false, non_floats = false;
    for (py::ssize_t k = 0; k < n; ++k) {
        if (m[k])
            has_nan = true;
        else if (!PyFloat_Check(v[k]))  // the interpreter's float, its subclasses and NumPy's float64
            non_floats = true;
    }
    return has_nan && non_floats;
}

py::list problematic_columns_of(py::handle df) {
    py::list problematic_columns;
    for (py::handle label : df.attr("columns"))
        if (problematic(df[label])) problematic_columns.append(label);
    return problematic_columns;
}

py::object detect_problematic_columns(const br::Args &a) { return problematic_columns_of(a[0]); }

py::object to_text(py::handle df, py::handle col_name) {
    py::object column = df[col_name];
    auto [values, missing] = entries(column);
    py::ssize_t n = values.size();
    py::array out = py::module_::import("numpy").attr("empty")(n, py::arg("dtype") = imp().object_type);
    PyObject *const *v = values.data();
    PyObject **o = static_cast<PyObject **>(out.mutable_data());
    const bool *m = missing.data();
    for (py::ssize_t k = 0; k < n; ++k) {
        PyObject *text = m[k] ? Py_NewRef(Py_None) : PyObject_Str(v[k]);
        if (!text) throw py::error_already_set();
        Py_XSETREF(o[k], text);
    }
    py::object series = imp().pd.attr("Series")(out, py::arg("index") = df.attr("index"), py::arg("name") = col_name,
                                                 py::arg("dtype") = imp().object_type);
    // pandas reads a low reference count on the frame as chained assignment
    // and warns; hold a few references while the column is set.
    py::object hold1 = py::reinterpret_borrow<py::object>(df), hold2 = hold1, hold3 = hold1;
    if (PyObject_SetItem(df.ptr(), col_name.ptr(), series.ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(df);
}

py::object handle_column_mismatch(const br::Args &a) { return to_text(a[0], a[1]); }

// A datetime of a subclass (a pandas Timestamp) as a plain datetime: the
// same fields and zone, to the microsecond.
PyObject *plain_datetime(PyObject *v) {
    PyObject *zone = PyDateTime_DATE_GET_TZINFO(v);
    return PyDateTimeAPI->DateTime_FromDateAndTime(
        PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
        PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v), zone,
        PyDateTimeAPI->DateTimeType);
}

// The entries of a column as Spark reads them well, or a null object when
// the column is fine as it stands.  `values` are the column's entries as
// Python objects and `missing` marks the missing ones.  A column with no
// present value is left as it is: Spark finds no type in nulls alone.
py::object spark_values(PyObject *const *values, const bool *missing, py::ssize_t n, bool always) {
    py::array out = py::module_::import("numpy").attr("empty")(n, py::arg("dtype") = imp().object_type);
    PyObject **o = static_cast<PyObject **>(out.mutable_data());
    bool changed = always, present = false;
    for (py::ssize_t k = 0; k < n; ++k) {
        present = present || !missing[k];
        PyObject *v = values[k], *put;
        if (missing[k]) {
            put = Py_NewRef(Py_None);
            changed = changed || v != Py_None;
        } else if (PyDateTime_Check(v) && !PyDateTime_CheckExact(v)) {
            put = plain_datetime(v);
            if (!put) throw py::error_already_set();
            changed = true;
        } else {
            put = Py_NewRef(v);
        }
        Py_XSETREF(o[k], put);
    }
    if (!changed || !present) return py::object();
    return out;
}

// A column as Spark should read it, or a null object when Spark reads it
// well as it stands: an object column whose missing values are not all None
// or that holds Timestamps, and a category or nullable column with a
// missing value.
py::object spark_column(py::handle column) {
    Imports &i = imp();
    py::object dtype = column.attr("dtype");
    bool category = py::isinstance(dtype, i.CategoricalDtype);
    bool nullable = py::isinstance(dtype, i.BaseMaskedDtype);
    if (!dtype.equal(i.object_type) && !category && !nullable) return py::object();
    if ((category || nullable) && !br::truthy(column.attr("hasnans"))) return py::object();
    // Spark holds no integer beyond 64 signed bits: such a column goes as
    // Spark makes it.
    if (nullable && br::str(dtype.attr("kind")) == "u") {
        py::object top = column.attr("max")();
        if (!top.is(i.pd.attr("NA")) && top > py::int_(INT64_MAX)) return py::object();
    }
    py::object values;
    if (category) {
        // Each entry's category itself (a category column's values as
        // pandas gives them turn integers into floats where one is missing).
        py::object cat = column.attr("cat");
        auto labels = br::object_array(cat.attr("categories").attr("to_numpy")(py::arg("dtype") = i.object_type));
        auto codes = br::c_array<int64_t>(cat.attr("codes").attr("to_numpy")());
        py::ssize_t n = codes.shape(0);
        br::CArray<PyObject *> taken(n);
        br::CArray<bool> missing(n);
        PyObject **t = taken.mutable_data();
        bool *m = missing.mutable_data();
        for (py::ssize_t k = 0; k < n; ++k) {
            int64_t code = codes.data()[k];
            m[k] = code < 0;
            Py_XSETREF(t[k], Py_NewRef(code < 0 ? Py_None : labels.data()[code]));
        }
        values = spark_values(taken.data(), m, n, true);
    } else {
        auto [entries_, missing] = entries(column);
        values = spark_values(entries_.data(), missing.data(), entries_.shape(0), nullable);
    }
    if (!values) return py::object();
    return i.pd.attr("Series")(values, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                               py::arg("dtype") = i.object_type, py::arg("copy") = false);
}

// The frame with every column that Spark would read wrongly replaced (a new
// frame sharing the other columns), or the frame itself.
py::object spark_frame(py::handle df) {
    py::object out = py::reinterpret_borrow<py::object>(df);
    py::object iloc = df.attr("iloc");
    py::ssize_t n = py::len(df.attr("columns"));
    for (py::ssize_t k = 0; k < n; ++k) {
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(k))];
        py::object ready = spark_column(column);
        if (!ready) continue;
        if (out.is(df)) out = df.attr("copy")(py::arg("deep") = false);
        out.attr("isetitem")(py::int_(k), ready);
    }
    return out;
}

bool refusal(py::error_already_set &e) { return e.matches(imp().PySparkException) || e.matches(PyExc_TypeError); }

py::object pandas_intogrid_df(const br::Args &a) {
    py::handle spark_session = a[1];
    py::object df = spark_frame(a[0]);
    try {
        return spark_session.attr("createDataFrame")(df);
    } catch (py::error_already_set &first) {
        if (!refusal(first)) throw;
        py::list columns = problematic_columns_of(df);
        if (py::len(columns) == 0) throw;
        py::object copy = df.attr("copy")();
        for (py::handle col : columns) copy = to_text(copy, col);
        try {
            return spark_session.attr("createDataFrame")(copy);
        } catch (py::error_already_set &second) {
            // Raised while the first refusal is handled: chained to it.
            PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
            throw;
        }
    }
}

}  // namespace

VANTOREL_MODULE(intogrid, m) {
    br::Module mod(m);
    Imports &i = imp();
    i.pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    i.object_type = py::module_::import("builtins").attr("object");
    py::module_ sql = py::module_::import("pyspark.sql");
    i.PySparkException = py::module_::import("pyspark.errors.exceptions.base").attr("PySparkException");
    m.attr("np") = np;
    m.attr("pd") = i.pd;
    m.attr("PySparkException") = i.PySparkException;
    i.CategoricalDtype = i.pd.attr("CategoricalDtype");
    i.BaseMaskedDtype = py::module_::import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype");
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::object PandasFrame = i.pd.attr("DataFrame"), SparkFrame = sql.attr("DataFrame");

    mod.def("pandas_intogrid_df",
            {br::arg("df").annotate(PandasFrame), br::arg("spark_session").annotate(sql.attr("SparkSession"))},
            pandas_intogrid_df,
            "A Spark DataFrame of a pandas DataFrame, made through the given session.\n\n"
            "Missing values of text, category and nullable columns become nulls, nullable integers stay\n"
            "exact integers and Timestamps in object columns stay timestamps. When Spark refuses the frame,\n"
            "every column that holds missing values together with values other than floats is turned into\n"
            "text, its missing values staying missing, and the frame is converted once more. The given\n"
            "frame is not changed.",
            SparkFrame);
    mod.def("detect_problematic_columns", {"df"}, detect_problematic_columns,
            "The labels of the columns that hold a missing value and a present value that is not a float.");
    mod.def("handle_column_mismatch", {"df", br::arg("col_name").is(&PyUnicode_Type)}, handle_column_mismatch,
            "Turns a column of the frame into text in place (missing values stay missing) and returns the frame.");
}
