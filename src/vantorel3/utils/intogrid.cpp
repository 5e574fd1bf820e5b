// A pandas DataFrame as a Spark DataFrame.  When Spark refuses the frame, the
// columns that mix missing values with values other than floats are turned
// into text (their missing values staying missing) and Spark is asked once
// more; the caller's frame is never changed.
#include <vantorel/arrays.hpp>
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object pd, object_type, PySparkException;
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

bool refusal(py::error_already_set &e) { return e.matches(imp().PySparkException) || e.matches(PyExc_TypeError); }

py::object pandas_intogrid_df(const br::Args &a) {
    py::handle df = a[0], spark_session = a[1];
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
    py::object PandasFrame = i.pd.attr("DataFrame"), SparkFrame = sql.attr("DataFrame");

    mod.def("pandas_intogrid_df",
            {br::arg("df").annotate(PandasFrame), br::arg("spark_session").annotate(sql.attr("SparkSession"))},
            pandas_intogrid_df,
            "A Spark DataFrame of a pandas DataFrame, made through the given session.\n\n"
            "When Spark refuses the frame, every column that holds missing values together with values\n"
            "other than floats is turned into text, its missing values staying missing, and the frame is\n"
            "converted once more. The given frame is not changed.",
            SparkFrame);
    mod.def("detect_problematic_columns", {"df"}, detect_problematic_columns,
            "The labels of the columns that hold a missing value and a present value that is not a float.");
    mod.def("handle_column_mismatch", {"df", br::arg("col_name").is(&PyUnicode_Type)}, handle_column_mismatch,
            "Turns a column of the frame into text in place (missing values stay missing) and returns the frame.");
}
