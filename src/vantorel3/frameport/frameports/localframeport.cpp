// The data interface over an in-memory pandas DataFrame.
//
// Statistics are whole-column pandas and NumPy operations; the training feed
// (missing-value codes, replacement of missing values, timestamps and
// durations turned into seconds, batches) and the way back from seconds run
// over NumPy buffers, in the frameport wing's library.
#include <vantorel/bridge.hpp>

#include "vantorel3/frameport/_shared/pandaskernels.hpp"
#include "vantorel3/frameport/_shared/rebuilding.hpp"
#include "vantorel3/frameport/_shared/sparkrows.hpp"
#include "vantorel3/frameport/_shared/tensorspecs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace br = vantorel::bridge;
namespace fp = vantorel::frameport;
namespace py = pybind11;

using fp::numpy;
using fp::pandas;

namespace {

// Neighbours, imported in the module's init, and the module's own classes.
struct Neighbours {
    py::object ColumnType, DataInterface, internal_names, casts, get_index, np_timedelta64_to_timedelta;
    py::object PandasDataInterface, BatchGenerator;
};
Neighbours *nb = nullptr;

br::Lazy deepcopy("copy", "deepcopy");
br::Lazy pd_isna("pandas", "isna");
br::Lazy is_bool_dtype("pandas.api.types", "is_bool_dtype");
br::Lazy is_numeric_dtype("pandas.api.types", "is_numeric_dtype");
br::Lazy is_datetime64_any_dtype("pandas.api.types", "is_datetime64_any_dtype");
br::Lazy is_timedelta64_dtype("pandas.api.types", "is_timedelta64_dtype");
br::Lazy is_integer_dtype("pandas.api.types", "is_integer_dtype");
br::Lazy is_unsigned_integer_dtype("pandas.api.types", "is_unsigned_integer_dtype");
br::Lazy py_datetime("datetime", "datetime");
br::Lazy py_timedelta("datetime", "timedelta");

const char *const NAN_FIRST_MSG =
    "If a float-type nan is in the possible missing values, it must be first\n                        in the list.";

bool dtype_test(br::Lazy &test, const std::string &name) { return br::truthy(test(py::str(name))); }

bool is_timelike(const std::string &name) {
    return dtype_test(is_datetime64_any_dtype, name) || dtype_test(is_timedelta64_dtype, name);
}

// Numbers and times only (not booleans): what the numeric statistics accept.
bool is_numeric_name(const std::string &name, bool timelike) {
    return !dtype_test(is_bool_dtype, name) && (dtype_test(is_numeric_dtype, name) || timelike);
}

py::dict repr_map_of(py::handle pmv) {
    py::dict m;
    for (py::handle v : pmv) m[v] = nb->get_index(v, pmv) + py::int_(1);
    return m;
}

py::list non_nan_list(py::handle values) {
    py::list out;
    for (auto &v : fp::non_nan(values)) out.append(v);
    return out;
}

// ------------------------------------------------------------ class tables

// The dtype tables of the class: the tensor type and column type of every
// supported dtype, its missing values and its replacement value.
struct TypeTables {
    py::dict type_map_tf, fieldkind_map, missing_values_type_map, replacement;
};

TypeTables type_tables(py::handle tf) {
    py::object npm = numpy();
    py::object NA = pandas().attr("NA");
    struct Row {
        const char *name, *tf, *kind;
        py::object missing;
        py::object rep;
    };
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
    TypeTables t;
    for (auto &r : rows) {
        if (r.tf) {
            t.type_map_tf[r.name] = tf.attr(r.tf);
            t.fieldkind_map[r.name] = nb->ColumnType.attr(r.kind);
        }
        t.missing_values_type_map[r.name] = r.missing;
        t.replacement[r.name] = r.rep;
    }
    return t;
}

// ------------------------------------------------------------ construction

// The i-th column of a frame.
py::object column_at(py::handle frame, size_t i) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
}

// What a column of the user's frame needs to come back as it was, beyond its
// dtype's name: the dtype itself (a category's categories and their dtype, a
// string dtype's storage), the missing marker of an object column (None, NaN,
// NaT or pandas' NA: the first the column holds), and for a category column
// the categories' codes keyed by the values the working frame holds for them
// (the casts turn categories into texts or booleans).
py::dict raw_kinds(py::handle df, py::handle working, const py::list &labels, const py::list &dtypes) {
    py::object Categorical = pandas().attr("CategoricalDtype");
    py::dict out;
    for (size_t i = 0; i < labels.size(); ++i) {
        py::handle dtype = dtypes[i];
        py::dict kind;
        kind["dtype"] = dtype;
        if (br::str(dtype.attr("name")) == "object") {
            py::object marker = fp::first_missing(column_at(df, i));
            if (marker) kind["missing"] = marker;
        } else if (py::isinstance(dtype, Categorical)) {
            py::object column = column_at(df, i), held = column_at(working, i);
            // The first row of every category present decides what the
            // working frame holds for it.
            py::tuple found = numpy().attr("unique")(column.attr("cat").attr("codes").attr("to_numpy")(),
                                                      py::arg("return_index") = true);
            py::object codes = found[0], rows = found[1];
            py::object present = codes.attr("__ge__")(0);
            py::object values = pandas().attr("Index")(held.attr("array")[rows[present]]);
            codes = codes[present];
            // The categories no row holds come after, as the same cast makes
            // them: a later fit may give them back.
            py::object absent = numpy().attr("setdiff1d")(
                numpy().attr("arange")(py::len(dtype.attr("categories"))), codes);
            if (py::len(absent)) {
                py::object others = pandas().attr("Series")(
                    pandas().attr("Categorical").attr("from_codes")(absent, py::arg("dtype") = dtype));
                try {
                    others = others.attr("astype")(held.attr("dtype"));
                    values = values.attr("append")(pandas().attr("Index")(others.attr("array")));
                    codes = numpy().attr("append")(codes, absent);
                } catch (py::error_already_set &e) {
                    // Categories the working dtype cannot hold: no row can
                    // give them back.
                    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                }
            }
            py::object unique = values.attr("duplicated")().attr("__invert__")();
            // A code of -1 (no category) stands last, where a value the
            // look-up does not find (position -1) lands.
            py::object kept = numpy().attr("append")(codes[unique], -1);
            kind["categories"] = py::make_tuple(values[unique], kept);
        }
        out[py::str(labels[i])] = kind;
    }
    return out;
}

py::object init(const br::Args &a) {
    py::handle self = a[0], df = a[1];
    if (br::truthy(df.attr("empty"))) br::raise_value_error("df can't be empty");
    py::list labels(df.attr("columns"));
    // Labels that cannot be named (no text, or twice the same) are refused
    // before anything is recorded.
    nb->internal_names(labels);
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
    self.attr("_raw_kinds") = raw_kinds(df, self.attr("_df"), labels, dtypes);
    br::super_attr(nb->PandasDataInterface, self, "__init__")(df);
    return py::none();
}

py::object missing_values_column_map(const br::Args &a) {
    py::handle self = a[0];
    py::dict out;
    py::object table = self.attr("_missing_values_type_map");
    py::object df = self.attr("_df");
    py::list cols(df.attr("columns"));
    py::list dtypes(df.attr("dtypes"));
    for (size_t i = 0; i < cols.size(); ++i) {
        py::str name(dtypes[i].attr("name"));
        if (!table.contains(name)) br::raise_key_error(py::str("Unknown dtype '" + br::str(name) + "'; dtype not supported."));
        py::list listed = deepcopy(table[name]);
        // The infinities of a float column are kept apart from its numbers
        // like its missing values: listed after them, they get codes of
        // their own and stay out of the quantiles and the categories.
        for (auto &inf : fp::infinities_of(df[cols[i]])) listed.append(inf);
        out[cols[i]] = listed;
    }
    return out;
}

py::object inv_column_name_mapping(const br::Args &a) {
    py::handle self = a[0];
    py::dict out;
    for (auto item : py::dict(self.attr("column_name_mapping"))) out[item.second] = item.first;
    return out;
}

py::object non_nan_missing_values(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::dict map = self.attr("missing_values_column_map");
    if (!map.contains(col)) br::raise_key_error(py::str("Column " + br::str(col) + " not found in missing_values_column_map"));
    return non_nan_list(map[col]);
}

py::object remove_timezones(const br::Args &a) {
    py::handle df = a[0];
    py::object TZ = pandas().attr("DatetimeTZDtype");
    py::list labels(df.attr("columns"));
    for (py::handle label : labels) {
        py::object col = df[label];
        if (py::isinstance(col.attr("dtype"), TZ)) fp::set_column(df, label, col.attr("dt").attr("tz_localize")(py::none()));
    }
    return py::reinterpret_borrow<py::object>(df);
}

py::object apply_pandas_preprocessing(const br::Args &a) {
    py::handle self = a[0], df = a[1];
    py::object out = nb->casts.attr("apply_all_casts")(df);
    out.attr("columns") = nb->internal_names(py::list(out.attr("columns")));
    return self.attr("_remove_timezones")(out);
}

// ----------------------------------------------------------- datetime parts

// The calendar parts a datetime column expands into, and pandas' name of each.
const std::vector<std::pair<const char *, const char *>> kParts = {
    {"second", "second"}, {"minute", "minute"}, {"hour", "hour"}, {"day", "day"},
    {"dow", "dayofweek"}, {"month", "month"},   {"year", "year"}};

const char *accessor_of(const std::string &part) {
    for (const auto &p : kParts)
        if (part == p.first) return p.second;
    return nullptr;
}

py::object expand_datetime(const br::Args &a) {
    py::handle self = a[0], col = a[1], features = a[2];
    py::object df = self.attr("_df");
    py::object column = df[col];
    for (py::handle f : features) {
        // Part names are keys of the part table: an unhashable one fails as
        // the look-up would.
        if (PyObject_Hash(f.ptr()) == -1) throw py::error_already_set();
        if (!PyUnicode_Check(f.ptr()) || !accessor_of(br::str(f))) {
            py::list valid;
            for (const auto &p : kParts) valid.append(py::str(p.first));
            br::raise_value_error("Cannot expand column " + br::str(col) + " with exogenous features " + br::repr(features) +
                                  ". Valid exogenous features are " + br::repr(valid));
        }
    }
    py::dict out;
    py::object dtype = column.attr("dtype");
    bool native = py::isinstance(dtype, numpy().attr("dtype")) && br::str(dtype) == "datetime64[ns]";
    for (py::handle f : features) {
        std::string part = br::str(f);
        py::str name(br::str(col) + "_" + part);
        if (out.contains(name)) continue;
        // The part's features would take the place of that column's.
        if (PySequence_Contains(df.attr("columns").ptr(), name.ptr()) == 1)
            br::raise_value_error("Cannot expand column " + br::repr(col) + ": its part " + br::repr(f) +
                                  " would be named " + br::repr(name) + ", which is already a column of the frame; "
                                  "rename " + br::repr(col) + " or " + br::repr(name) + ".");
        out[name] = native ? fp::calendar_part(column, part) : column.attr("dt").attr(accessor_of(part));
    }
    return pandas().attr("DataFrame")(out);
}

py::object infer_datetime_format_from_sample(const br::Args &a) {
    py::handle col = a[0], sample_size = a[1];
    py::object values = col.attr("dropna")().attr("unique")();
    py::object sample = values[py::slice(py::none(), py::reinterpret_borrow<py::object>(sample_size), py::none())];
    for (py::handle v : sample) {
        try {
            py::object ts = pandas().attr("to_datetime")(v, py::arg("errors") = "raise");
            return ts.attr("strftime")("%Y-%m-%d");
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) continue;
            throw;
        }
    }
    return py::none();
}

// --------------------------------------------------------------- statistics

py::object get_column_dtype(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::object df = self.attr("_df");
    if (PySequence_Contains(df.attr("columns").ptr(), col.ptr()) != 1)
        br::raise_key_error(py::str("Cannot get ColumnType for " + br::str(col) + " as it is not in dataframe"));
    std::string name = fp::dtype_name(df[col]);
    py::dict table = self.attr("_fieldkind_map");
    if (!table.contains(name))
        br::raise_type_error("Cannot get ColumnType for " + br::str(col) + " as dtype " + name + " is not supported.");
    return table[py::str(name)];
}

py::object get_tf_signature(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], batch_size = a[2];
    py::object shape = fp::batch_shape(batch_size);
    py::object df = self.attr("_df");
    py::object table = self.attr("_type_map_tf");
    py::dict sig;
    for (py::handle item : profileset.attr("items")()) {
        py::object name = item[py::int_(0)], meta = item[py::int_(1)];
        fp::add_column_spec(sig, shape, name, table[py::str(fp::dtype_name(df[name]))], meta);
    }
    return sig;
}

// An unsigned column is held in the signed type of its width (UInt32 as
// int32, UInt64 as int64), whose range its values must keep to: beyond it
// they would reach the model, and come back from it, as that type's largest
// value.  `largest` is the largest value the column gives the model (pandas'
// NA when none).
void refuse_beyond_signed(py::handle self, py::handle col, py::handle largest) {
    std::string dtype = br::str(self.attr("_schema")[col]);
    const char *held = dtype == "UInt32" ? "int32" : dtype == "UInt64" ? "int64" : nullptr;
    if (!held || br::truthy(pd_isna(largest))) return;
    py::object info = numpy().attr("iinfo")(held);
    py::object top = info.attr("max");
    if (!br::truthy(py::int_(py::reinterpret_borrow<py::object>(largest)).attr("__gt__")(top))) return;
    br::raise_value_error("Column " + br::repr(self.attr("column_name_mapping")[col]) + " of dtype " + dtype +
                          " holds values above " + br::str(top) + ": it is modelled as " + held + ", which holds " +
                          br::str(info.attr("min")) + " to " + br::str(top) +
                          "; give the column a dtype that holds its values, such as " +
                          (dtype == "UInt32" ? "Int64" : "float64"));
}

py::object get_quantiles(const br::Args &a) {
    py::handle self = a[0], cols = a[1], num_quantiles = a[2];
    py::dict out;
    for (py::handle col : cols) {
        py::object lst = self.attr("missing_values_column_map")[col];
        out[col] = self.attr("_get_quantiles")(col, num_quantiles, py::tuple(lst));
        if (!dtype_test(is_unsigned_integer_dtype, br::str(self.attr("_schema")[col]))) continue;
        // The values the quantiles describe: those not listed as missing,
        // heavily repeated ones included since the quantiles were taken.
        py::object column = self.attr("_df")[col];
        py::list listed = non_nan_list(self.attr("missing_values_column_map")[col]);
        if (py::len(listed)) column = column.attr("loc")[column.attr("isin")(listed).attr("__invert__")()];
        refuse_beyond_signed(self, col, column.attr("max")());
    }
    return out;
}

py::object get_quantiles_of(const br::Args &a) {
    py::handle self = a[0], col = a[1], num_quantiles = a[2], possible_missing_values = a[3];
    long long num = br::clamped_int(num_quantiles);  // beyond 64 bits: quantiles over all rows
    if (num <= 0) br::raise_value_error("num_quantiles must be greater than 0");
    long long n = std::min(num, self.attr("num_rows").cast<long long>());
    if (self.attr("get_nunique")(col).cast<long long>() == 0)
        br::raise_value_error("Cannot calculate quantiles for column '" + br::str(col) +
                              "' which contains no numerical values.");
    py::object s = self.attr("_df")[col];
    std::string name = fp::dtype_name(s);
    bool timelike = is_timelike(name);
    if (!is_numeric_name(name, timelike))
        br::raise_type_error("Column must be numerical or interpretable as a datetime/timestamp.");
    // Missing-like entries are dropped below; only the other listed values
    // need a membership pass over the column.
    py::object selection = s;
    py::list listed = non_nan_list(possible_missing_values);
    if (py::len(listed)) selection = s.attr("loc")[s.attr("isin")(listed).attr("__invert__")()];
    if (dtype_test(is_integer_dtype, name))
        selection = selection.attr("astype")("float64").attr("dropna")();
    else
        selection = selection.attr("dropna")();
    py::object probs = numpy().attr("linspace")(0, 1, n);
    py::list values;
    py::object selected_values;
    if (!timelike && py::object(selection.attr("dtype")).equal(numpy().attr("dtype")("float64")) && py::len(selection) > 0)
        selected_values = selection.attr("to_numpy")();
    if (selected_values && !fp::has_negative_zero(selected_values)) {
        // pandas hands a float64 column without missing values to NumPy's
        // percentile at the probabilities times 100; the order statistics it
        // picks are the same in a sorted copy, which NumPy sorts much faster
        // than it selects.  (Only -0.0 and 0.0 are equal values that differ,
        // and which of them a selection picks depends on the order.)
        py::object sorted = numpy().attr("sort")(selected_values);
        py::object q = numpy().attr("percentile")(sorted, probs.attr("__mul__")(py::float_(100.0)),
                                                  py::arg("method") = "linear", py::arg("overwrite_input") = true);
        values = q.attr("tolist")();
        return self.attr("_post_process_quantiles")(col, values);
    }
    py::object q = selection.attr("quantile")(probs);
    if (timelike) {
        py::array_t<int64_t> ns(q.attr("astype")("int64").attr("to_numpy")());
        for (py::ssize_t i = 0; i < ns.shape(0); ++i) values.append(py::float_(static_cast<double>(ns.at(i)) / 1e9));
    } else {
        values = q.attr("tolist")();
    }
    return self.attr("_post_process_quantiles")(col, values);
}

py::object as_possible_missing_value(const br::Args &a) {
    py::handle self = a[0], col = a[1], value = a[2];
    std::string name = br::str(self.attr("_schema")[col]);
    if (!fp::is_time_name(name) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())))
        return py::reinterpret_borrow<py::object>(value);
    // The quantile is a value of the column in seconds: find that value.
    double seconds = py::float_(py::reinterpret_borrow<py::object>(value));
    py::array_t<int64_t> ns(self.attr("_df")[col].attr("to_numpy")().attr("view")("i8"));
    auto v = ns.unchecked<1>();
    int64_t found = fp::kNaT;
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        if (v(i) != fp::kNaT && static_cast<double>(v(i)) / 1e9 == seconds) {
            found = v(i);
            break;
        }
    if (found == fp::kNaT) found = fp::seconds_to_ns(seconds);
    return name == "datetime64[ns]" ? pandas().attr("Timestamp")(py::int_(found))
                                    : pandas().attr("Timedelta")(py::int_(found));
}

py::object get_categories(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::object values = self.attr("_get_categories")(col, self.attr("_df"));
    if (br::str(values.attr("dtype").attr("kind")) != "M") {
        py::list out = values.attr("tolist")();
        // A column of one value gives the model that value, whatever kind of
        // meta it gets (a constant's value, or its only quantile).
        if (py::len(out) == 1 && dtype_test(is_unsigned_integer_dtype, br::str(self.attr("_schema")[col])))
            refuse_beyond_signed(self, col, out[0]);
        return out;
    }
    // Datetimes reach the model as seconds since the epoch: so do their
    // categories, the very numbers the training feed gives.
    py::array_t<int64_t> ns(values.attr("view")("int64"));
    py::list out(ns.shape(0));
    for (py::ssize_t i = 0; i < ns.shape(0); ++i) out[i] = py::float_(fp::ts_seconds(ns.at(i)));
    return out;
}

// The infinities among a column's listed missing values: a float column's
// infinities are listed there, apart from its numbers.
py::list listed_infinities(py::handle listed) {
    py::list out;
    for (py::handle v : listed)
        if (PyFloat_Check(v.ptr()) && std::isinf(PyFloat_AS_DOUBLE(v.ptr()))) out.append(v);
    return out;
}

// The values of a column that its categories are made of: a duration
// column's are the whole seconds it is fed as (and those of its listed
// values), any other column's are its own.
py::object category_values(py::object column, py::object &listed) {
    if (fp::dtype_name(column) != "timedelta64[ns]") return column;
    py::list seconds;
    for (py::handle v : listed) seconds.append(py::int_(fp::whole_seconds_of(v)));
    listed = seconds;
    return fp::whole_seconds(column);
}

py::object get_categories_of(const br::Args &a) {
    py::handle self = a[0], col = a[1], df = a[2];
    py::object nn = self.attr("_non_nan_missing_values")(py::arg("col") = col);
    py::object column = category_values(df[col], nn);
    // pandas' own hashing is as quick for numbers; texts are read here.
    fp::Distinct distinct = fp::distinct_of(column, /*texts_only=*/true);
    py::object values = distinct.ok ? distinct.take() : column.attr("dropna")().attr("unique")();
    if (!py::isinstance(values, numpy().attr("ndarray"))) {
        py::object dtype = values.attr("dtype");
        if (py::hasattr(dtype, "numpy_dtype"))
            values = values.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"));
        else
            values = numpy().attr("array")(values);
    }
    if (py::len(nn) == 0) return values;
    std::string kind = br::str(values.attr("dtype").attr("kind"));
    py::object listed = (kind == "M" || kind == "m") ? numpy().attr("array")(nn, py::arg("dtype") = values.attr("dtype"))
                                                     : py::object(nn);
    py::object keep = numpy().attr("isin")(values, listed, py::arg("assume_unique") = true).attr("__invert__")();
    return values[keep];
}

py::object get_frequencies(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::object df = self.attr("_df");
    // The frequencies are those of the categories a model learns (the
    // categories alone also count them for the quantiles, before heavily
    // repeated values leave them).
    if (dtype_test(is_unsigned_integer_dtype, br::str(self.attr("_schema")[col]))) {
        py::object categories = self.attr("get_categories")(col);
        if (py::len(categories)) refuse_beyond_signed(self, col, br::builtin("max")(categories));
    }
    py::object listed = self.attr("_non_nan_missing_values")(py::arg("col") = col);
    py::object s = category_values(df[col], listed);
    fp::Distinct distinct = fp::distinct_of(s);
    py::object cats = py::none();
    if (distinct.ok) {
        cats = self.attr("_get_categories")(col, df);
        if (py::len(cats) == distinct.first.size()) {
            // Every distinct value is a category, in the same order: the
            // share of each among the present entries.
            py::list out(distinct.counts.size());
            double total = static_cast<double>(distinct.present);
            for (size_t i = 0; i < distinct.counts.size(); ++i)
                PyList_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(static_cast<double>(distinct.counts[i]) / total));
            return out;
        }
    }
    if (!distinct.ok) cats = self.attr("_get_categories")(col, df);
    // The shares are those among the present entries, apart from the
    // infinities, which are listed with the column's missing values.
    py::list infinite = listed_infinities(listed);
    if (py::len(infinite)) {
        py::object counts = s.attr("value_counts")(py::arg("dropna") = true, py::arg("sort") = false);
        py::object finite = counts.attr("sum")() - counts.attr("reindex")(infinite).attr("fillna")(0).attr("sum")();
        return counts.attr("reindex")(cats).attr("__truediv__")(finite).attr("tolist")();
    }
    py::object counts =
        s.attr("value_counts")(py::arg("normalize") = true, py::arg("dropna") = true, py::arg("sort") = false);
    return counts.attr("reindex")(cats).attr("tolist")();
}

py::object get_unique_diff(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    std::string column = br::str(col);
    if (self.attr("get_nunique")(col).cast<long long>() == 0)
        br::raise_value_error("Cannot calculate unique diff for column '" + column +
                              "' which contains no numerical values.");
    py::object s = self.attr("_df")[col];
    std::string name = fp::dtype_name(s);
    bool timelike = is_timelike(name);
    if (!is_numeric_name(name, timelike) || dtype_test(is_unsigned_integer_dtype, name))
        br::raise_type_error("Cannot calculate unique diff for column '" + column + "' which has dtype `" + name + "`.");
    py::object diffs =
        s.attr("dropna")().attr("diff")().attr("iloc")[py::slice(py::int_(1), py::none(), py::none())].attr("unique")();
    if (timelike) diffs = diffs.attr("__truediv__")(numpy().attr("timedelta64")(1, "s"));
    return diffs.attr("tolist")();
}

py::object get_min_value(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    std::string column = br::str(col);
    if (self.attr("get_nunique")(col).cast<long long>() == 0)
        br::raise_value_error("Cannot get minimum value for column '" + column + "' which contains no numerical values.");
    py::object s = self.attr("_df")[col];
    std::string name = fp::dtype_name(s);
    bool timelike = is_timelike(name);
    if (!is_numeric_name(name, timelike))
        br::raise_type_error("Cannot calculate min value for column '" + column + "' which has dtype `" + name + "`.");
    // An infinity is no number of the column: it is listed apart with its
    // missing values.
    py::list infinite = listed_infinities(self.attr("missing_values_column_map")[col]);
    if (py::len(infinite)) s = s.attr("loc")[s.attr("isin")(infinite).attr("__invert__")()];
    py::object minimum = s.attr("min")();
    if (timelike) return py::float_(static_cast<double>(minimum.attr("value").cast<int64_t>()) / 1e9);
    return minimum;
}

py::object get_missing_value_frequencies(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::object present = self.attr("get_unique_missing_values")(col);
    py::object total = self.attr("get_missing_value_count")(col);
    py::object s = self.attr("_df")[col];
    py::list out;
    for (py::handle v : present) {
        py::object count = br::truthy(pd_isna(v)) ? fp::na_count(s) : s.attr("isin")(py::make_tuple(v)).attr("sum")();
        out.append(count.attr("__truediv__")(total));
    }
    return out;
}

py::object get_unique_missing_values(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::object lst = self.attr("missing_values_column_map")[col];
    return br::check_result(self.attr("_get_unique_missing_values")(col, py::tuple(lst)), &PyList_Type, "list");
}

py::object get_unique_missing_values_of(const br::Args &a) {
    py::handle self = a[0], col = a[1], potential = a[2];
    py::object s = self.attr("_df")[col];
    py::list out;
    bool any_na = false, na_known = false;
    py::object non_nan_unique;
    for (py::handle v : potential) {
        if (br::truthy(pd_isna(v))) {
            if (!na_known) {
                py::object count = fp::fast_na_count(s);
                any_na = count.is_none() ? br::truthy(s.attr("isna")().attr("any")()) : br::truthy(count);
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
}

py::object get_missing_value_count(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::object nn = self.attr("_non_nan_missing_values")(py::arg("col") = col);
    return br::check_result(self.attr("_get_all_missing_value_count")(col, py::tuple(nn)), &PyLong_Type, "int");
}

py::object get_all_missing_value_count(const br::Args &a) {
    py::handle self = a[0], col = a[1], non_nan_missing_values = a[2];
    py::object s = self.attr("_df")[col];
    py::object total = fp::na_count(s);
    if (py::len(non_nan_missing_values))
        total = total + s.attr("isin")(py::list(py::reinterpret_borrow<py::object>(non_nan_missing_values))).attr("sum")();
    return py::int_(total.attr("item")());
}

py::object get_nunique(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    return py::int_(py::len(self.attr("get_categories")(col)));
}

py::object schema(const br::Args &a) {
    py::handle self = a[0];
    py::dict out;
    py::object df = self.attr("_df");
    py::list cols(df.attr("columns"));
    py::list dtypes(df.attr("dtypes"));
    for (size_t i = 0; i < cols.size(); ++i) out[py::str(cols[i])] = py::str(dtypes[i].attr("name"));
    return out;
}

py::object set_schema_raw(const br::Args &a) {
    py::handle self = a[0], value = a[1];
    br::check_exact(value, &PyDict_Type, "schema");
    self.attr("_schema_raw_") = value;
    return py::none();
}

py::object cast_value_to_tf_acceptable_type(const br::Args &a) {
    py::handle value = a[0];
    py::object np_ = numpy();
    if (py::isinstance(value, np_.attr("timedelta64")))
        return nb->np_timedelta64_to_timedelta(value).attr("total_seconds")();
    if (py::isinstance(value, np_.attr("datetime64")) &&
        py::object(value.attr("dtype")).equal(np_.attr("dtype")("datetime64[ns]"))) {
        py::object item = value.attr("item")();
        PyObject *q = PyNumber_TrueDivide(item.ptr(), py::float_(1e9).ptr());
        if (!q) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(q);
    }
    if (PyObject_IsInstance(value.ptr(), py_datetime.get().ptr()) == 1) return value.attr("timestamp")();
    if (PyObject_IsInstance(value.ptr(), py_timedelta.get().ptr()) == 1) return value.attr("total_seconds")();
    return py::reinterpret_borrow<py::object>(value);
}

// ------------------------------------------------------------ training feed

// A column of `_df` that the training feed hands out unchanged, such that no
// write through it reaches `_df`: a text column as a read-only view of its
// Python objects (object dtype, as the feed holds the text columns it
// rebuilds), which a copy would cost a reference count per value; any other
// column as a copy of its data.
py::object unshared(py::handle series) {
    py::object array = series.attr("array");
    if (!py::isinstance(series.attr("dtype"), pandas().attr("StringDtype")) || !py::hasattr(array, "_ndarray"))
        return series.attr("copy")(py::arg("deep") = true);
    py::object view = array.attr("_ndarray").attr("view")();
    view.attr("flags").attr("writeable") = false;
    return pandas().attr("Series")(view, py::arg("index") = series.attr("index"), py::arg("name") = series.attr("name"),
                                   py::arg("dtype") = py::str("object"), py::arg("copy") = false);
}

// Missing cells that the metas list no missing marker for (a column without
// a missing-value meta, or one listing only other values) have nothing to be
// coded as, and would reach the model as they are: the feed refuses them as
// the Spark rows do.
void refuse_unlisted_missing(py::handle name, py::handle column) {
    if (const char *kind = fp::missing_cell_kind(column)) vantorel::spark::refuse_unlisted(name, kind);
}

// Whether a column's metas list a missing marker for its missing cells to
// be coded as.
bool lists_marker(py::handle meta) {
    py::object gap = meta.attr("gapprofile");
    return !gap.is_none() && fp::lists_missing_marker(gap.attr("possible_missing_values"));
}

// The kinds of value a column type holds, where one kind holds another:
// booleans in integers, integers in floating-point numbers.  Text and times
// stand apart.
enum class Values { Booleans, Integers, Numbers, Text, Times };

Values values_of(py::handle column_type) {
    std::string type = br::str(column_type.attr("value"));
    if (type == "bool") return Values::Booleans;
    if (type == "int32" || type == "int64") return Values::Integers;
    if (type == "float32" || type == "float64") return Values::Numbers;
    if (type == "string") return Values::Text;
    return Values::Times;
}

const char *values_named(Values v) {
    switch (v) {
        case Values::Booleans: return "booleans";
        case Values::Integers: return "integers";
        case Values::Numbers: return "numbers";
        case Values::Text: return "text";
        case Values::Times: return "dates and times";
    }
    return "";
}

bool holds(Values frame, Values model) {
    if (frame == model) return true;
    return frame <= Values::Numbers && model <= Values::Numbers && frame > model;
}

// What of the values the synthesizer gives back for a column its dtype in the
// frame cannot hold, as the end of a message; empty when it holds them all.
// A categorical dtype must name every category the metas list (as the
// working frame holds them); a numeric one must hold the numbers the metas
// let the model give back: a float dtype by its range, an integer dtype by
// its range and that of the integer type it is modelled in.
std::string values_beyond(py::handle self, py::handle name, py::handle meta, py::handle kind) {
    py::object dtype = kind["dtype"];
    if (py::isinstance(dtype, pandas().attr("CategoricalDtype"))) {
        py::object categories = py::getattr(meta, "categories", py::none());
        if (categories.is_none() || !kind.contains("categories")) return "";
        py::object held = kind["categories"][py::int_(0)];
        py::list wanted(categories);
        py::object where = held.attr("get_indexer")(wanted);
        py::list lacking;
        for (size_t i = 0; i < wanted.size(); ++i)
            if (py::int_(where[py::int_(i)]).cast<long long>() < 0) lacking.append(wanted[i]);
        if (lacking.empty()) return "";
        const size_t more = lacking.size() - 1;
        std::string named = br::repr(lacking[0]);
        if (more) named += " and " + std::to_string(more) + (more == 1 ? " other" : " others");
        return std::string("lacks the ") + (more ? "categories " : "category ") + named +
               " that the synthesizer generates for it";
    }
    const std::string k = br::str(dtype.attr("kind"));
    if (k != "f" && k != "i" && k != "u") return "";
    py::object own = py::hasattr(dtype, "numpy_dtype") ? py::object(dtype.attr("numpy_dtype")) : py::object(dtype);
    fp::Span span = fp::generated_span(meta);
    bool fits = fp::span_fits(span, own);
    if (k != "f") {
        // So must the integer type it is modelled in (UInt32 as int32).
        fits = fits && fp::span_fits(span, numpy().attr("dtype")(self.attr("get_column_dtype")(name).attr("value")));
    }
    return fits ? "" : fp::unheld_text(span);
}

// The columns of the frame that cannot carry what the metas model in them,
// each as (internal name, external name, message, castable): a column holding
// missing cells that its metas list no marker for (no dtype mends that), and
// columns whose dtype cannot hold the kind of value the metas model, the
// missing values they list, or the values the synthesizer gives back (the
// width of its numbers, the categories of a categorical dtype; another dtype
// of the same values may).  A frame trained on must fit: the rows drawn
// afterwards come back in its dtypes.
py::object misfits(const br::Args &a) {
    py::handle self = a[0], profileset = a[1];
    py::object df = self.attr("_df");
    py::dict mapping = self.attr("column_name_mapping");
    py::dict raw = self.attr("_schema_raw");
    py::dict listed = self.attr("missing_values_column_map");
    py::dict kinds = self.attr("_raw_kinds");
    py::list out;
    auto add = [&](py::handle name, py::handle external, const std::string &message, bool castable) {
        out.append(py::make_tuple(name, external, message, py::bool_(castable)));
    };
    for (py::handle item : profileset.attr("items")()) {
        py::object name = item[py::int_(0)], meta = item[py::int_(1)];
        if (!mapping.contains(name)) continue;
        py::object external = mapping[name];
        const bool marker = lists_marker(meta);
        if (!marker)
            if (const char *kind = fp::missing_cell_kind(df[name])) {
                add(name, external, vantorel::spark::unlisted_message(external, kind), false);
                continue;
            }
        py::object model_type = py::getattr(meta, "observed_dtype_", py::none());
        std::string dtype = br::str(raw[py::str(external)]);
        std::string column = "Column " + br::repr(external) + " is of dtype " + dtype + " in this frame, which ";
        if (!model_type.is_none()) {
            // A float column of whole numbers is held as integers, and given
            // back as floats.
            bool floats = br::str(kinds[py::str(external)]["dtype"].attr("kind")) == "f";
            Values model = values_of(model_type);
            Values frame = floats ? Values::Numbers : values_of(self.attr("get_column_dtype")(name));
            if (!holds(frame, model)) {
                add(name, external,
                    column + "does not hold the " + values_named(model) + " the synthesizer models it as", true);
                continue;
            }
        }
        if (marker && !fp::lists_missing_marker(listed[name])) {
            add(name, external, column + "cannot hold the missing values the synthesizer models it with", true);
            continue;
        }
        std::string beyond = values_beyond(self, name, meta, kinds[py::str(external)]);
        if (!beyond.empty()) add(name, external, column + beyond, true);
    }
    return out;
}

py::object prepare_df_for_tensorflow(const br::Args &a) {
    py::handle self = a[0], profileset = a[1];
    // The prepared frame is the caller's own, and nothing written through it
    // reaches `_df`: the columns the loop below rebuilds are new arrays, every
    // other column is copied or made read-only after it, and the frame is
    // made from them without copying again, so each column's data is copied
    // at most once per pass.
    py::object df = self.attr("_df");
    py::dict columns;  // label to column, in frame order, then the indicator columns
    for (py::handle label : df.attr("columns")) columns[label] = df[label];
    py::set rebuilt;
    py::dict schema = self.attr("_schema");
    py::dict replacements = self.attr("_missing_value_type_replacement");
    py::object check = self.attr("_check_float_nan_assumption");
    for (py::handle item : profileset.attr("items")()) {
        py::object name = item[py::int_(0)], meta = item[py::int_(1)];
        std::string dtype = br::str(schema[name]);
        py::object gap = meta.attr("gapprofile");
        bool has_gap = !gap.is_none();
        if (!has_gap) {
            refuse_unlisted_missing(name, columns[name]);
            if (!fp::is_time_name(dtype)) continue;
        }
        py::object column = columns[name];
        fp::ColumnData data = fp::read_column(column);
        std::vector<py::object> listed;
        py::object rep = py::none();
        if (has_gap) {
            py::object pmv = gap.attr("possible_missing_values");
            rep = replacements[py::str(dtype)];
            check(pmv);
            br::check_exact(pmv, &PyList_Type, "possible_missing_values");
            if (!fp::lists_missing_marker(pmv)) refuse_unlisted_missing(name, column);
            py::object indicator = gap.attr("name");
            columns[indicator] = pandas().attr("Series")(fp::codes_of(data, repr_map_of(pmv)),
                                                         py::arg("index") = column.attr("index"), py::arg("name") = indicator);
            rebuilt.add(indicator);
            listed = fp::non_nan(pmv);
        }
        columns[name] = fp::fed_values(column, data, listed, rep, has_gap, dtype);
        rebuilt.add(name);
    }
    for (auto item : columns)
        if (!rebuilt.contains(item.first)) columns[item.first] = unshared(item.second);
    return pandas().attr("DataFrame")(columns, py::arg("index") = df.attr("index"), py::arg("copy") = false);
}

py::object check_float_nan_assumption(const br::Args &a) {
    py::handle pmv = a[0];
    py::object np_ = numpy();
    for (py::handle v : pmv) {
        bool candidate = PyFloat_Check(v.ptr()) || py::isinstance(v, np_.attr("timedelta64")) ||
                         py::isinstance(v, np_.attr("datetime64"));
        if (!candidate || !br::truthy(np_.attr("isnan")(v))) continue;
        if (nb->get_index(v, pmv).cast<long long>() != 0) br::raise_value_error(NAN_FIRST_MSG);
    }
    return py::none();
}

py::object replace_missing_values(const br::Args &a) {
    py::handle column_values = a[0], pmv = a[1], replacement = a[2];
    py::list listed = non_nan_list(pmv);
    py::object filled = column_values.attr("fillna")(replacement);
    if (py::len(listed)) {
        py::object mask = filled.attr("isin")(listed);
        if (br::truthy(mask.attr("any")())) {
            py::object loc = filled.attr("loc"), hold1 = filled, hold2 = filled;
            loc[mask] = replacement;
        }
    }
    return filled;
}

py::object get_missing_value_representation(const br::Args &a) {
    py::handle column_values = a[0], pmv = a[1];
    py::dict map = repr_map_of(pmv);
    fp::ColumnData data = fp::read_column(column_values);
    return pandas().attr("Series")(fp::codes_of(data, map), py::arg("index") = column_values.attr("index"));
}

// The state of one batch generator: inert until first advanced.
struct BatchState {
    BatchState(py::object iface_, py::object profileset_, py::object batch_size_given_)
        : iface(std::move(iface_)), profileset(std::move(profileset_)), batch_size_given(std::move(batch_size_given_)),
          batch_size(br::clamped_int(batch_size_given)) {}

    py::object iface, profileset;
    py::object batch_size_given;  // as the caller gave it, for the message
    long long batch_size;         // beyond 64 bits: the nearest end of the range
    bool started = false;
    long long next_batch = 0, num_batches = 0;
    std::vector<py::object> names;
    std::vector<py::object> arrays;

    void start() {
        started = true;
        long long rows = iface.attr("num_rows").cast<long long>();
        if (batch_size > rows)
            br::raise_value_error("Batch size " + br::str(batch_size_given) + " is larger than the number of rows " +
                                  std::to_string(rows));
        if (batch_size == 0) br::raise_error(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        num_batches = rows / batch_size;
        py::object prepared = iface.attr("_prepare_df_for_tensorflow")(py::arg("profileset") = profileset);
        for (py::handle name : prepared.attr("columns")) {
            names.push_back(py::reinterpret_borrow<py::object>(name));
            py::object column = prepared[name];
            py::object arr = column.attr("array");
            bool text = py::isinstance(column.attr("dtype"), pandas().attr("StringDtype")) && py::hasattr(arr, "_ndarray");
            py::object values = text ? py::object(arr.attr("_ndarray")) : py::object(column.attr("to_numpy")());
            arrays.push_back(numpy().attr("ascontiguousarray")(values));
        }
    }

    py::object next() {
        if (!started) start();
        if (next_batch >= num_batches) {
            arrays.clear();
            PyErr_SetNone(PyExc_StopIteration);
            throw py::error_already_set();
        }
        long long lo = next_batch * batch_size, hi = lo + batch_size;
        ++next_batch;
        py::dict batch;
        py::slice rows(lo, hi, 1);
        for (size_t i = 0; i < names.size(); ++i) batch[names[i]] = arrays[i][rows];
        return batch;
    }
};

py::object batch_generator_next(const br::Args &a) {
    py::handle self = a[0];
    py::object capsule = self.attr("_state");
    return static_cast<BatchState *>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer())->next();
}

py::object generate_data(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], batch_size = a[2];
    auto *st = new BatchState{py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(profileset),
                              py::reinterpret_borrow<py::object>(batch_size)};
    py::capsule cap(st, [](void *p) { delete static_cast<BatchState *>(p); });
    py::object g = nb->BatchGenerator();
    g.attr("_state") = cap;
    return g;
}

// ---------------------------------------------------------- back to a frame

// A rebuilt column (of its working dtype) in the user's dtype, `name` as
// `_schema_raw` records it, with the user's missing marker and categories
// where `kind` (an entry of `_raw_kinds`) holds them for that dtype.
py::object as_raw_kind(py::object series, py::handle name, py::handle kind) {
    static br::Lazy pandas_dtype("pandas.api.types", "pandas_dtype");
    py::object target = pandas_dtype(name);
    bool recorded = !kind.is_none() && br::str(kind["dtype"].attr("name")) == br::str(name);
    if (recorded) target = kind["dtype"];
    if (py::isinstance(target, pandas().attr("DatetimeTZDtype")) && br::str(series.attr("dtype")) == "datetime64[ns]") {
        // Generated values are wall-clock times: put the recorded zone back
        // on them.
        py::object ambiguous = numpy().attr("zeros")(py::len(series), py::arg("dtype") = "bool");
        series = series.attr("dt").attr("tz_localize")(target.attr("tz"), py::arg("ambiguous") = ambiguous,
                                                       py::arg("nonexistent") = "shift_forward");
    }
    if (recorded && kind.contains("categories")) {
        // Each value back to the category the working frame held it for;
        // missing values (and values of no category) get no category.
        py::tuple lookup = kind["categories"];
        py::object codes = lookup[1][lookup[0].attr("get_indexer")(series)];
        return pandas().attr("Series")(pandas().attr("Categorical").attr("from_codes")(codes, py::arg("dtype") = target));
    }
    series = series.attr("astype")(target);
    if (recorded && kind.contains("missing")) series = fp::with_missing_marker(series, kind["missing"]);
    return series;
}

py::object from_tensors(const br::Args &a) {
    py::handle self = a[0], profileset = a[2];
    py::dict tensors = py::reinterpret_borrow<py::dict>(a[1]);
    py::dict mapping = self.attr("column_name_mapping");
    py::dict inverse = self.attr("inv_column_name_mapping");
    py::dict schema = self.attr("_schema");
    py::dict raw = self.attr("_schema_raw");
    py::object impute = self.attr("impute_missing_values");
    py::object decode = self.attr("decode_byte_strings");
    static br::Lazy tf_string("tensorflow", "string");
    py::dict kinds = self.attr("_raw_kinds");
    py::dict columns;
    for (py::handle item : profileset.attr("items")()) {
        py::object name = item[py::int_(0)], meta = item[py::int_(1)];
        if (!mapping.contains(name)) br::raise_key_error(name);
        py::object external = mapping[name];
        if (!tensors.contains(name)) br::raise_key_error(name);
        py::object tensor = tensors[name];
        py::object array = numpy().attr("asarray")(tensor);
        py::list values = array.attr("tolist")();
        std::string dtype = br::str(schema[inverse[external]]);
        // Generated numbers of a float column that the frame held as integers
        // (its values were whole) stay numbers until the user's dtype takes them.
        // So do the generated integers of a float column: the working dtype
        // was picked from the rows of the last fit and may be narrower than
        // the numbers the metas of an earlier frame give back.
        py::object kind = kinds.attr("get")(py::str(external));
        const bool float_column = !kind.is_none() && br::str(kind["dtype"].attr("kind")) == "f";
        const bool numbers_in_integers = dtype_test(is_integer_dtype, dtype) &&
                                         (float_column || br::str(array.attr("dtype").attr("kind")) == "f");
        py::object gap = meta.attr("gapprofile");
        if (!gap.is_none()) {
            py::object gname = gap.attr("name");
            if (!tensors.contains(gname)) br::raise_key_error(gname);
            py::list codes = fp::codes_to_rebuild(gap, numpy().attr("asarray")(tensors[gname]).attr("tolist")());
            py::list listed(gap.attr("possible_missing_values"));
            values = impute(py::arg("values") = values, py::arg("missing_value_reprs") = codes,
                            py::arg("possible_missing_values") =
                                numbers_in_integers ? listed : fp::listed_for_dtype(listed, dtype));
        }
        if (py::hasattr(tensor, "dtype") && py::object(tensor.attr("dtype")).equal(tf_string.get()))
            values = decode(py::arg("values") = values);
        py::object series;
        if (numbers_in_integers) {
            series = pandas().attr("Series")(values, py::arg("dtype") = "Float64");
        } else if (fp::is_time_name(dtype)) {
            py::array_t<int64_t> ns = fp::list_to_ns(values, dtype == "datetime64[ns]");
            series = pandas().attr("Series")(ns.attr("view")(dtype == "datetime64[ns]" ? "M8[ns]" : "m8[ns]"));
        } else {
            series = pandas().attr("Series")(values, py::arg("dtype") = dtype);
        }
        columns[external] = as_raw_kind(series, raw[py::str(external)], kind);
    }
    return pandas().attr("DataFrame")(columns);
}

}  // namespace

VANTOREL_MODULE(localframeport, m) {
    py::module_ frameport = py::module_::import("vantorel3.frameport.frameport");
    py::module_ casts = py::module_::import("vantorel3.frameport.frameports.localframecasts");
    nb = new Neighbours{py::module_::import("vantorel3.fieldkind").attr("ColumnType"),
                        frameport.attr("DataInterface"),
                        frameport.attr("_internal_names"),
                        casts,
                        py::module_::import("vantorel3.utils.voidhelpers").attr("get_index"),
                        py::module_::import("vantorel3.utils.calendarhelpers").attr("np_timedelta64_to_timedelta"),
                        py::object(),
                        py::object()};
    py::module_ tf = py::module_::import("tensorflow");
    py::module_ typing = py::module_::import("typing");
    m.attr("localframecasts") = casts;

    br::Module mod(m);
    TypeTables tables = type_tables(tf);
    auto S = &PyUnicode_Type;
    auto L = &PyLong_Type;
    auto T = &PyTuple_Type;

    br::ClassBuilder b(mod, "PandasDataInterface", py::make_tuple(nb->DataInterface));
    b.doc("Data interface over an in-memory pandas DataFrame.");
    b.annotation("_type_map_tf", typing.attr("Dict"));
    b.annotation("_fieldkind_map", typing.attr("Dict"));
    b.annotation("_missing_values_type_map", typing.attr("Dict"));
    b.annotation("_missing_value_type_replacement", typing.attr("Dict"));
    b.attr("_type_map_tf", tables.type_map_tf);
    b.attr("_fieldkind_map", tables.fieldkind_map);
    b.attr("_missing_values_type_map", tables.missing_values_type_map);
    b.attr("_missing_value_type_replacement", tables.replacement);

    // Construction.
    b.method("__init__", {"self", "df"}, init);
    b.method("_get_missing_values_column_map", {"self"}, missing_values_column_map);
    b.property("inv_column_name_mapping", inv_column_name_mapping);
    b.method("_non_nan_missing_values", {"self", br::arg("col").is(S)}, non_nan_missing_values);
    b.staticmethod("_remove_timezones", {"df"}, remove_timezones);
    b.method("_apply_pandas_preprocessing", {"self", "df"}, apply_pandas_preprocessing);
    b.property("raw_dataframe", [](const br::Args &a) -> py::object { return a[0].attr("_df"); });
    b.property("columns", [](const br::Args &a) -> py::object { return py::list(a[0].attr("_df").attr("columns")); });
    b.property("num_rows", [](const br::Args &a) -> py::object { return py::int_(py::len(a[0].attr("_df"))); });

    // Datetime parts.
    b.method("expand_datetime", {"self", br::arg("col").is(S), br::arg("exogenous_features").is(&PyList_Type)},
             expand_datetime);
    b.staticmethod("_infer_datetime_format_from_sample", {"col", br::arg("sample_size").def(py::int_(10))},
                   infer_datetime_format_from_sample);

    // Statistics.
    b.memoised("get_column_dtype", {"self", br::arg("col").is(S)}, get_column_dtype);
    b.method("_get_tf_signature", {"self", "profileset", br::arg("batch_size").is_optional(L).def_none()},
             get_tf_signature);
    b.method("get_quantiles", {"self", br::arg("cols").is(T), br::arg("num_quantiles").is(L)}, get_quantiles);
    b.memoised("_get_quantiles",
               {"self", br::arg("col").is(S), br::arg("num_quantiles").is(L), br::arg("possible_missing_values").is(T)},
               get_quantiles_of);
    b.method("_as_possible_missing_value", {"self", br::arg("col").is(S), "value"}, as_possible_missing_value);
    b.memoised("get_categories", {"self", br::arg("col").is(S)}, get_categories);
    b.method("_get_categories", {"self", br::arg("col").is(S), "df"}, get_categories_of);
    b.memoised("get_frequencies", {"self", br::arg("col").is(S)}, get_frequencies);
    b.method("get_unique_diff", {"self", br::arg("col").is(S)}, get_unique_diff);
    b.memoised("get_min_value", {"self", br::arg("col").is(S)}, get_min_value);
    b.memoised("get_missing_value_frequencies", {"self", br::arg("col").is(S)}, get_missing_value_frequencies);
    b.method("get_unique_missing_values", {"self", br::arg("col").is(S)}, get_unique_missing_values);
    b.memoised("_get_unique_missing_values", {"self", br::arg("col").is(S), br::arg("potential_missing_values").is(T)},
               get_unique_missing_values_of);
    b.method("get_missing_value_count", {"self", br::arg("col").is(S)}, get_missing_value_count);
    b.memoised("_get_all_missing_value_count",
               {"self", br::arg("col").is(S), br::arg("non_nan_missing_values").is(T)}, get_all_missing_value_count);
    b.memoised("get_nunique", {"self", br::arg("col").is(S)}, get_nunique);
    b.attr("_schema", py::module_::import("functools").attr("cached_property")(b.function("_schema", {"self"}, schema)));
    b.property(
        "_schema_raw", [](const br::Args &a) -> py::object { return a[0].attr("_schema_raw_"); }, set_schema_raw);
    b.staticmethod("_cast_value_to_tf_acceptable_type", {"value"}, cast_value_to_tf_acceptable_type);

    // Training feed.
    b.method("_prepare_df_for_tensorflow", {"self", "profileset"}, prepare_df_for_tensorflow);
    b.method("_misfits", {"self", "profileset"}, misfits,
             "The columns whose dtype or missing cells do not fit the metas, each as (internal name, external\n"
             "name, message, castable).");
    b.staticmethod("_check_float_nan_assumption", {br::arg("possible_missing_values").is(&PyList_Type)},
                   check_float_nan_assumption);
    b.staticmethod("_map_missing_values", {"value", br::arg("missing_value_repr_map").is(&PyDict_Type)},
                   [](const br::Args &a) -> py::object { return fp::map_missing_value(a[0], a[1]); });
    b.staticmethod("_replace_missing_values",
                   {"column_values", br::arg("possible_missing_values").is(&PyList_Type), "replacement"},
                   replace_missing_values);
    b.staticmethod("_get_missing_value_representation",
                   {"column_values", br::arg("possible_missing_values").is(&PyList_Type)},
                   get_missing_value_representation);

    br::ClassBuilder gen(mod, "_BatchGenerator", py::make_tuple());
    gen.doc("Yields the training batches of a pandas data interface.");
    gen.method("__iter__", {"self"}, [](const br::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a[0]); });
    gen.method("__next__", {"self"}, batch_generator_next);
    nb->BatchGenerator = gen.build();
    py::delattr(m, "_BatchGenerator");
    b.method("_generate_data", {"self", "profileset", br::arg("batch_size").is(L)}, generate_data);

    // The way back.
    b.method("from_tensors", {"self", br::arg("tensors").is(&PyDict_Type), "profileset", br::varkw()}, from_tensors);

    nb->PandasDataInterface = b.build();
}
