// The data interface over a Spark DataFrame.
//
// Columns are renamed to internal names and dates, timestamps and day-time
// intervals become numbers (seconds, whatever the session's time zone).
// Statistics are Spark jobs started from the driver, batched by kind: one job
// answers the missing values, distinct counts, minima and maxima of all
// columns, one the quantiles of all continuous columns, one the categories of
// every column with few values.  They read the renamed frame before its
// repartitioning: an aggregation gains nothing from a shuffle in front of it.
// Training batches are coded in C++ straight from the row stream that Spark
// sends to the driver, partition by partition.
#include <vantorel/arrays.hpp>
#include <vantorel/bridge.hpp>

#include "vantorel3/frameport/_shared/rebuilding.hpp"
#include "vantorel3/frameport/_shared/sparkrows.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace spark = vantorel::spark;

namespace {

// ----------------------------------------------------------------- imports

struct Imports {
    // Resolved once by the module init at the bottom of this file; every helper reaches them
    // through imp(), so none may run before that init has filled them.
    py::module_ np, tf, F, T;
    // local_iterator stays a null object when pyspark.rdd has no _local_iterator_from_socket;
    // open_stream tests it and then reads rows through toLocalIterator instead.
    py::object Window, SparkContext, udf, partial, pickle_loads, NoOpSerializer, local_iterator;
    py::object IntegerType, LongType, FloatType, DoubleType, StringType, BooleanType, TimestampType, TimestampNTZType,
        DateType, DayTimeIntervalType;
    py::object DataInterface, internal_names, pass_through, isin, get_index, aggregate_records, ColumnType;
    // A weakref.WeakKeyDictionary keyed by the frame that expand_datetime returns: the entry goes
    // when that frame object is collected, while its value tuple keeps the source interface alive
    // until then.
    py::object calendar_sources;  // parts frame -> (interface, column), see expand_datetime
    // Built from the _SparkBatches class, which the init removes from the module again, so this is
    // the only handle to it.
    py::object Batches;           // the batch generator class
};

Imports &imp() {
    // Allocated once and never destroyed, so no static destructor releases these Python references
    // after the interpreter has shut down.
    static Imports *i = new Imports();  // lives as long as the process
    return *i;
}

// SparkDataInterface, set once the class is built; kept for the life of the process.
std::shared_ptr<py::object> &g_cls = *new std::shared_ptr<py::object>();

// Integer categories are gathered with the others only up to this many values.
constexpr long long kBatchedCategories = 100;
// The gaps of a column are taken over ranges of about this many values, in at
// most this many ranges.
constexpr long long kDiffBucket = 50000;
// unique_diff also caps the range count by the ideal partition count and by the present-value
// count over kDiffBucket, rounded up.
constexpr long long kDiffBuckets = 64;

// Raised by from_tensors when its spark argument is None.
const char *kNoSession =
    "SparkSession required to create a PySpark Dataframe. Please supply via the 'spark' key word argument.";

// --------------------------------------------------------------- small helpers

py::object F(const char *name) { return imp().F.attr(name); }
py::object lit(py::object v) { return F("lit")(v); }
// Backticks make Spark read the whole name as one column, even with dots in it; init refuses any
// name that itself holds a backtick, so the quoting never meets one.
std::string quoted(py::handle name) {
    std::string out(1, '`');
    out.append(br::str(name)).push_back('`');
    return out;
}
py::object qcol(py::handle name) { return F("col")(py::str(quoted(name))); }
std::string type_name(py::handle type) { return br::str(type.attr("typeName")()); }
// PyObject_IsInstance returns -1 with a Python error set; that error is rethrown, so a failing
// __instancecheck__ reaches the caller.
bool is_instance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// Python equality rather than identity: two separately built Spark type objects of the same kind
// compare equal, which the checks against i.DateType() and the like need.
bool same(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// The names are Spark typeName() strings of processed types, so dates (processed to long) and
// timestamps and durations (processed to double) count as numeric too.
bool is_numeric_name(const std::string &t) { return t == "integer" || t == "long" || t == "float" || t == "double"; }
bool is_float_name(const std::string &t) { return t == "float" || t == "double"; }
// An attribute lookup through the instance: the class-level tables set by the builder are found
// unless an instance attribute of the same name shadows them.
py::object table(py::handle self, const char *name) { return py::getattr(self, name); }

[[noreturn]] void raise_not_implemented(const std::string &msg) {
    PyErr_SetString(PyExc_NotImplementedError, msg.c_str());
    throw py::error_already_set();
}
[[noreturn]] void raise_key_error_text(const std::string &msg) {
    PyErr_SetString(PyExc_KeyError, msg.c_str());
    throw py::error_already_set();
}

void assert_exists(py::handle self, py::handle col, const char *text) {
    // The column goes in a one-element tuple because the base check builds a set from its
    // argument, and a bare string would become a set of its characters.
    self.attr("assert_column_names_exist")(py::make_tuple(col), py::str(text));
}

// A present value of a column: not null and, in a float column, neither NaN
// nor an infinity (listed apart, with the column's missing values).
py::object present(py::handle name, const std::string &type) {
    // For a double column the condition becomes c IS NOT NULL AND NOT isnan(c) AND abs(c) != inf;
    // abs folds both infinities into one comparison. Other types get the null test alone.
    py::object c = qcol(name);
    py::object cond = c.attr("isNotNull")();
    if (is_float_name(type))
        cond = cond & ~F("isnan")(c) &
               F("abs")(c).attr("__ne__")(lit(py::float_(std::numeric_limits<double>::infinity())));
    return cond;
}

// The values of a one-column frame.  (Flattened here: flattening on the
// executors would start their Python workers for nothing.)
py::list values_of(py::handle frame) {
    // Every row of the frame comes to the driver; the callers here pass global aggregates or
    // distinct gaps, which stay small.
    py::list out;
    for (py::handle row : frame.attr("collect")()) out.append(row[py::int_(0)]);
    return out;
}

// An aggregate select without grouping always yields one row, so index 0 exists; an empty frame of
// any other kind raises IndexError.
py::object first_value(py::handle frame) { return values_of(frame)[0]; }

// ------------------------------------------------------------ class tables

struct Tables {
    // Each dict is keyed by a Spark type instance: the TensorFlow dtype, NumPy type, ColumnType,
    // possible missing values and replacement value of that type.
    py::dict tf, np_, kind, missing, replacement;
};

Tables build_tables() {
    Imports &i = imp();
    Tables t;
    py::object nan = i.np.attr("nan");
    py::object ct = i.ColumnType;
    struct Row {
        py::object key;
        const char *tf, *np_, *kind;
        // With nan_first a float type lists NaN before None, so in float and double columns NaN
        // gets missing-value code 1 and null code 2; every other type lists None alone, as code 1.
        bool nan_first;
        py::object rep;
    };
    py::str fffd(std::string("\xEF\xBF\xBD"));
    // The tf and NumPy tables are read with processed types (tf_dtypes, from_tensors), which never
    // include a duration, so only the duration row has no entry in those two tables.
    std::vector<Row> rows = {
        {i.IntegerType(), "int32", "int32", "INTEGER", false, py::int_(0)},
        {i.LongType(), "int64", "int64", "LONG", false, py::int_(0)},
        {i.FloatType(), "float32", "float32", "FLOAT", true, py::float_(0.0)},
        {i.DoubleType(), "float64", "float64", "DOUBLE", true, py::float_(0.0)},
        {i.StringType(), "string", "string_", "STRING", false, fffd},
        {i.BooleanType(), "bool", "bool_", "BOOLEAN", false, py::bool_(false)},
        {i.TimestampType(), "float64", "float64", "DATETIME", false, py::float_(0.0)},
        {i.TimestampNTZType(), "float64", "float64", "DATETIME", false, py::float_(0.0)},
        {i.DateType(), "int64", "int64", "DATE", false, py::float_(0.0)},
        {i.DayTimeIntervalType(), nullptr, nullptr, "LONG", false, py::int_(0)},
    };
    // A new list per type, so one type's list never aliases another's.
    auto missing_of = [&](const Row &r) {
        py::list l;
        if (r.nan_first) l.append(nan);
        l.append(py::none());
        return l;
    };
    // Iterating rows in order makes the tf, np_, kind and replacement dicts follow the table
    // above; the missing dict follows its own order below.
    for (const Row &r : rows) {
        if (r.tf) {
            t.tf[r.key] = i.tf.attr(r.tf);
            t.np_[r.key] = i.np.attr(r.np_);
        }
        t.kind[r.key] = ct.attr(r.kind);
        t.replacement[r.key] = r.rep;
    }
    // The interval row stands between the boolean and the timestamp rows here.
    for (size_t k : {0, 1, 2, 3, 4, 5, 9, 6, 7, 8}) t.missing[rows[k].key] = missing_of(rows[k]);
    return t;
}

// ------------------------------------------------------------ construction

py::object init(const br::Args &a) {
    py::handle self = a[0], df = a[1], auto_repartition = a[2], quantile_error = a[3];
    Imports &i = imp();
    // -1.0 is also a legal result, so only -1.0 together with a set error marks an argument that
    // does not convert to float.
    double q = PyFloat_AsDouble(quantile_error.ptr());
    if (q == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (q >= 1.0 || q <= 0.0)
        br::raise_value_error("`quantile_error` must obey 0 < x < 1. Provided: " + br::str(py::float_(q)));
    self.attr("_quantile_error") = py::float_(q);

    // Every column under its internal name, renamed by position: Spark
    // resolves names without regard to case, and a rename by name would
    // reach every column that answers to it.
    py::list labels(df.attr("columns"));
    // internal_names refuses a label given twice and gives distinct names, so the mapping from
    // internal name back to label is one-to-one and from_tensors can rename by position.
    py::list names = i.internal_names(labels);
    py::dict mapping;
    for (size_t k = 0; k < labels.size(); ++k) mapping[names[k]] = labels[k];
    self.attr("column_name_mapping") = mapping;
    py::object renamed = py::reinterpret_borrow<py::object>(df);
    // toDF with all names renames by position; when every label is already its own internal name
    // the user's frame object is kept unchanged.
    if (!names.equal(labels)) renamed = renamed.attr("toDF")(*names);
    self.attr("_df_raw") = renamed;

    // Checked on the renamed frame, whose names go through qcol's backtick quoting from here on.
    py::list invalid = self.attr("_get_any_invalid_names")(renamed);
    if (py::len(invalid)) br::raise_value_error("columns " + br::repr(invalid) + " cannot contain character '`'");

    // A timestamp without time zone could not be rebuilt after training.
    for (py::handle field : renamed.attr("schema").attr("fields")) {
        py::object type = field.attr("dataType");
        // Every field of the renamed schema is checked, so a frame with any TimestampNTZType
        // column is refused before any count job runs.
        if (is_instance(type, i.TimestampNTZType))
            raise_not_implemented("Column " + br::str(field.attr("name")) + " - Conversion from " +
                                  br::str(i.DoubleType()) + " to " + br::str(type) +
                                  " not yet supported during postprocessing.");
    }

    // The calendar parts of another interface's column have that
    // interface's rows and missing values; nothing needs counting again.
    py::object source = i.calendar_sources.attr("get")(df);
    self.attr("_calendar_source") = source;
    py::object rows;
    if (!source.is_none()) {
        // Setting num_rows on the instance takes the place of the cached num_rows property, so no
        // count job runs for a parts frame.
        rows = source[py::int_(0)].attr("num_rows");
        self.attr("num_rows") = rows;
    } else {
        // This first read of the cached property counts _df_raw, which at this point is still the
        // renamed frame before any repartitioning.
        rows = self.attr("num_rows");
    }
    // A frame of 0 rows is refused here, before any repartitioning or preprocessing is set up.
    if (rows.cast<long long>() < 1) br::raise_value_error("The PySpark DataFrame is empty. Cannot create SparkDataInterface.");

    bool repartition = br::truthy(auto_repartition);
    // The repartitioned frame replaces _df_raw, so raw_dataframe and the processed _df come from
    // it, while num_rows was already counted from the unshuffled frame.
    if (repartition)
        self.attr("_df_raw") = renamed.attr("repartition")(self.attr("_get_ideal_num_partitions")());
    // _df, the processed form of _df_raw, is what _generate_data streams and what _schema
    // describes.
    py::object processed = self.attr("_apply_spark_preprocessing")(self.attr("_df_raw"));
    self.attr("_df") = processed;
    self.attr("_source_raw") = renamed;
    // _source is the processed frame without the shuffle, read by the statistics jobs; without
    // repartitioning it is the same object as _df, so preprocessing is built once.
    self.attr("_source") = repartition ? py::object(self.attr("_apply_spark_preprocessing")(renamed)) : processed;

    py::dict filters;
    // init runs only on instances, after the builder has filled g_cls, so the class can be read
    // here.
    py::object test = (*g_cls).attr("_not_in_missing_values");
    // One boolean Spark UDF per processed type, each a partial of _not_in_missing_values bound to
    // that type's missing-value list; building a UDF starts no job.
    for (auto item : py::dict((*g_cls).attr("_missing_values_type_map")))
        filters[item.first] = i.udf(i.partial(test, py::arg("missing_values") = item.second), i.BooleanType());
    self.attr("_type_to_missing_value_filter_map") = filters;

    // The statistics caches start empty; missing_count and summary_of run the missing-value job
    // while _count_all_missing_values_map is None or empty.
    self.attr("_count_all_missing_values_map") = py::none();
    self.attr("_missing_value_count_map") = py::none();
    self.attr("_missing_value_frequency_map") = py::none();
    self.attr("_column_summary") = py::dict();
    self.attr("_category_counts") = py::dict();
    // The base __init__ comes last because it calls _get_missing_values_column_map, which reads
    // _schema and so needs _df set above.
    br::super_attr(*g_cls, self, "__init__")();
    return py::none();
}

py::object missing_values_column_map(const br::Args &a) {
    py::handle self = a[0];
    py::dict out;
    py::dict schema = self.attr("_schema");
    py::dict tbl = table(self, "_missing_values_type_map");
    for (py::handle col : self.attr("columns")) {
        py::object type = schema[col];
        // Keyed by processed type; a processed type with no entry raises a KeyError naming it.
        if (!tbl.contains(type)) raise_key_error_text("Unknown dtype '" + br::str(type) + "'; dtype not supported.");
        // PySequence_List copies the type's list per column, so appending to one column's list, as
        // _post_process_quantiles does, changes neither the class table nor other columns.
        out[col] = py::reinterpret_steal<py::list>(PySequence_List(py::object(tbl[type]).ptr()));
    }
    return out;
}

py::object schema_of(py::handle frame) {
    py::dict out;
    // Field name to dataType in schema order; dicts keep that order, so columns follows the frame.
    for (py::handle field : frame.attr("schema").attr("fields")) out[field.attr("name")] = field.attr("dataType");
    return out;
}

py::object not_in_missing_values(const br::Args &a) {
    // True when isin finds the value among none of missing_values; the result is a Python bool, as
    // the UDF's BooleanType needs.
    return py::bool_(!br::truthy(imp().isin(a[0], a[1])));
}

py::object any_invalid_names(const br::Args &a) {
    py::list out;
    for (py::handle name : a[0].attr("columns"))
        if (br::str(name).find('`') != std::string::npos) out.append(name);
    return out;
}

py::object ideal_num_partitions(const br::Args &) {
    py::object sc = imp().SparkContext.attr("getOrCreate")();
    // getOrCreate returns the running context or starts one; five partitions per unit of default
    // parallelism, e.g. 8 gives 40.
    return py::int_(sc.attr("defaultParallelism").cast<long long>() * 5);
}

py::object column_dtype(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    assert_exists(self, col, "Cannot fetch dtype for columns that are not in the dataset.");
    // The raw type decides: a date column reports its DATE kind although its processed type is
    // long.
    py::object raw = py::dict(self.attr("_schema_raw"))[col];
    py::dict kinds = table(self, "_fieldkind_map");
    if (!kinds.contains(raw))
        br::raise_value_error("Cannot fetch dtype for column " + br::str(col) + " of spark dataType " + br::str(raw) +
                              " as internal mapping for this dataType is not supported.");
    return imp().ColumnType(kinds[raw]);
}

// ------------------------------------------------------ pre- and post-processing

py::object apply_preprocessing(const br::Args &a) {
    py::handle self = a[0];
    Imports &i = imp();
    py::object df = py::reinterpret_borrow<py::object>(a[1]);
    // The raw schema of this interface drives the loop, not df's own, so df must carry the same
    // column names; each step replaces its column in place through withColumn, keeping the column
    // order.
    for (auto item : py::dict(self.attr("_schema_raw"))) {
        py::handle type = item.second;
        if (is_instance(type, i.DateType) || is_instance(type, i.TimestampType) || is_instance(type, i.TimestampNTZType))
            df = self.attr("_preprocess_datetime_column")(df, item.first, type);
        else if (is_instance(type, i.DayTimeIntervalType))
            df = self.attr("_preprocess_timedelta_column")(df, item.first);
    }
    return df;
}

py::object field_type(py::handle df, py::handle col) { return df.attr("schema")[col].attr("dataType"); }

py::object preprocess_datetime(const br::Args &a) {
    py::handle df = a[0], col = a[1], given = a[2];
    Imports &i = imp();
    // The type checks run only when assertions are enabled; otherwise a column of another type
    // goes straight to the conversion.
    if (br::assertions_enabled()) {
        py::object current = field_type(df, col);
        if (!is_instance(current, i.DateType) && !is_instance(current, i.TimestampType) &&
            !is_instance(current, i.TimestampNTZType))
            br::raise_assertion("Cannot run datetime preprocessing on column " + br::str(col) + " of type " +
                                br::str(current) + " as this is not a datetime column.");
    }
    py::object c = qcol(col);
    py::object converted;
    // A given type that is none of the three returns df unchanged. For a date two days after the
    // epoch, unix_date gives 2, which becomes 172800 seconds.
    if (same(given, i.DateType()))
        // Days since the epoch, whatever the session's time zone, as seconds.
        converted = F("unix_date")(c).attr("cast")("long") * lit(py::int_(86400));
    else if (same(given, i.TimestampType()))
        converted = c.attr("cast")("double");
    else if (same(given, i.TimestampNTZType()))
        converted = F("to_timestamp")(c).attr("cast")("double");
    else
        return py::reinterpret_borrow<py::object>(df);
    return df.attr("withColumn")(col, converted);
}

py::object preprocess_timedelta(const br::Args &a) {
    py::handle df = a[0], col = a[1];
    Imports &i = imp();
    if (br::assertions_enabled()) {
        py::object current = field_type(df, col);
        if (!is_instance(current, i.DayTimeIntervalType))
            br::raise_assertion("Cannot run timedelta preprocessing on column " + br::str(col) + " of type " +
                                br::str(current) + " as this is not a timedelta column.");
    }
    // A cast of an interval to a long keeps whole seconds only: the whole
    // seconds are scaled as a long and only the sub-second remainder as an
    // interval, which cannot overflow.
    py::object ps_col = qcol(col);
    // Worked through for an interval of 1.5 s: seconds_only is 1, back as an interval 1 s, so the
    // sub-second interval is 0.5 s; whole is 1000000 and microseconds_only 500000, giving
    // full_timedelta 1500000.
    py::object seconds_only = ps_col.attr("cast")("long");
    py::object seconds_only_dt_type = seconds_only.attr("cast")(i.DayTimeIntervalType());
    py::object microseconds_only_dt_type = ps_col - seconds_only_dt_type;
    py::object whole = ps_col.attr("cast")("long") * lit(py::int_(1000000)).attr("cast")("long");
    py::object microseconds_only = (microseconds_only_dt_type * py::int_(1000000)).attr("cast")("long");
    py::object full_timedelta = whole + microseconds_only;
    // Handed out as seconds, as whole seconds plus the fraction.
    py::object remainder = F("pmod")(full_timedelta, lit(py::int_(1000000)));
    // pmod keeps the remainder non-negative: for -1.5 s, full_timedelta is -1500000, the remainder
    // 500000, and the result -2 + 0.5 = -1.5, a double column.
    py::object seconds = (full_timedelta - remainder) / py::int_(1000000) + remainder / py::float_(1e6);
    return df.attr("withColumn")(col, seconds);
}

py::object apply_postprocessing(const br::Args &a) {
    py::handle self = a[0];
    Imports &i = imp();
    py::object df = py::reinterpret_borrow<py::object>(a[1]);
    // The same walk over the raw schema as preprocessing, so each datetime or duration column is
    // turned back in place.
    for (auto item : py::dict(self.attr("_schema_raw"))) {
        py::handle type = item.second;
        if (is_instance(type, i.DateType) || is_instance(type, i.TimestampType) || is_instance(type, i.TimestampNTZType))
            df = self.attr("_postprocess_datetime_column")(df, item.first);
        else if (is_instance(type, i.DayTimeIntervalType))
            df = self.attr("_postprocess_timedelta_column")(df, item.first);
    }
    return df;
}

py::object postprocess_datetime(const br::Args &a) {
    py::handle self = a[0], df = a[1], col = a[2];
    Imports &i = imp();
    py::object processed = py::dict(self.attr("_schema"))[col];
    // The processed type must be a number: a float or double of seconds, or a long of seconds from
    // a date.
    if (!same(processed, i.DoubleType()) && !same(processed, i.FloatType()) && !same(processed, i.LongType()))
        raise_not_implemented("Unsupported type " + br::str(processed) + " for column conversion to TimestampType()/\n" +
                              std::string(16, ' ') +
                              "DateType().Only supported for FloatType() and DoubleType(), LongType().");
    py::object raw = py::dict(self.attr("_schema_raw"))[col];
    py::object c = qcol(col);
    // A number cast to timestamp is read as seconds since the epoch, the inverse of the double
    // cast in preprocess_datetime.
    if (same(raw, i.TimestampType())) return df.attr("withColumn")(col, c.attr("cast")(i.TimestampType()));
    if (same(raw, i.DateType())) {
        // The day of those seconds, whatever the session's time zone.
        py::object days = F("floor")(c / py::int_(86400)).attr("cast")("int");
        return df.attr("withColumn")(col, F("date_from_unix_date")(days));
    }
    // Apart from TimestampType and DateType only TimestampNTZType is sent here by
    // apply_postprocessing, and it is refused; init already refuses frames holding it.
    raise_not_implemented("Column " + br::str(col) + " - Conversion from " + br::str(processed) + " to " + br::str(raw) +
                          " not yet supported during postprocessing.");
}

py::object postprocess_timedelta(const br::Args &a) {
    py::handle df = a[0], col = a[1];
    Imports &i = imp();
    if (br::assertions_enabled()) {
        py::object current = field_type(df, col);
        if (!same(current, i.DoubleType()))
            br::raise_assertion("Cannot run timedelta postprocessing on column " + br::str(col) + " of type " +
                                br::str(current) + " as this is not a double column.");
    }
    py::object c = qcol(col);
    // Rounded to whole microseconds first; Spark's % keeps the sign of the dividend. Worked for
    // -90000 s: micros -90000000000, rest -3600000000, days -1, giving the interval -1 day plus
    // -3600 s.
    py::object micros = F("round")(c * py::float_(1e6)).attr("cast")("long");
    py::object day = lit(py::int_(86400000000LL));
    py::object rest = micros.attr("__mod__")(day);  // the sign of the microseconds
    py::object days = ((micros - rest) / day).attr("cast")("int");
    py::object zero = lit(py::int_(0));
    return df.attr("withColumn")(col, F("make_dt_interval")(days, zero, zero, rest / py::float_(1e6)));
}

// ------------------------------------------------------- missing values

// The possible missing values of a column: those of its processed type,
// and for a float column the two infinities, which are kept apart from its
// numbers like its missing values.
py::list type_missing_values(py::handle self, py::handle col) {
    py::object type = py::dict(self.attr("_schema"))[col];
    // A fresh list each call, in a fixed order: the type's missing values, then +inf and -inf for
    // float columns; extract_missing calls it twice and relies on that order.
    py::list out = py::reinterpret_steal<py::list>(PySequence_List(py::object(table(self, "_missing_values_type_map")[type]).ptr()));
    if (!out) throw py::error_already_set();
    // The float test reads the raw type, so timestamps and durations, processed to double, get no
    // infinities.
    if (is_float_name(type_name(py::dict(self.attr("_schema_raw"))[col]))) {
        out.append(py::float_(std::numeric_limits<double>::infinity()));
        out.append(py::float_(-std::numeric_limits<double>::infinity()));
    }
    return out;
}

// The rows of a column that hold one of its possible missing values.
py::object holds(py::handle col, py::handle value) {
    py::object c = qcol(col);
    // None tests isNull; a NaN needs isnan, as NaN equals nothing; any other value, an infinity
    // included, tests equality. cast<double> throws for anything not a number, so only None and
    // numbers may reach here.
    if (value.is_none()) return c.attr("isNull")();
    double d = value.cast<double>();
    if (std::isnan(d)) return F("isnan")(c);
    return c.attr("__eq__")(lit(py::reinterpret_borrow<py::object>(value)));
}

std::string missing_alias(py::handle col, py::handle value) {
    // Column age with None gives "(`age`, None)"; the alias only names the aggregate, which is
    // read back by position.
    std::string out(1, '(');
    out.append(quoted(col)).append(", ").append(br::str(value)).push_back(')');
    return out;
}

// One job: every column's missing values of every kind, and beside them the
// minimum and maximum of every numeric column.
py::object extract_missing(const br::Args &a) {
    py::handle self = a[0];
    py::list columns(self.attr("columns"));
    py::dict schema = self.attr("_schema");
    py::dict counts;
    py::dict summary;
    py::object source = self.attr("_calendar_source");
    // A parts frame needs no job: each part gets the datetime's null count under None and 0 under
    // any other value; parts are int columns, whose list holds None alone.
    if (!source.is_none()) {
        // Calendar parts are missing exactly where their datetime is.
        py::object missing = source[py::int_(0)].attr("get_missing_value_count")(source[py::int_(1)]);
        for (py::handle col : columns) {
            py::dict per;
            for (py::handle v : type_missing_values(self, col)) per[v] = v.is_none() ? missing : py::int_(0);
            counts[col] = per;
            summary[col] = py::dict();
        }
    } else {
        py::list aggs;
        struct Extra {
            py::object col;
            const char *key;
        };
        std::vector<Extra> extras;
        py::list extra_aggs;
        for (py::handle col : columns) {
            py::object c = qcol(col);
            // count(when(cond, 1)) counts the rows where cond holds, as when yields null elsewhere
            // and count skips nulls.
            for (py::handle v : type_missing_values(self, col))
                aggs.append(F("count")(F("when")(holds(col, v), lit(py::int_(1)))).attr("alias")(missing_alias(col, v)));
            std::string t = type_name(schema[col]);
            // Only processed numeric types get min and max; strings and booleans get their count
            // aggregates alone.
            if (!is_numeric_name(t)) continue;
            // Aggregates skip nulls; a float column's NaN and infinities are
            // no numbers of it.
            py::object kept = is_float_name(t) ? py::object(F("when")(present(col, t), c)) : c;
            // Each aggregate is paired with an Extra entry in the same order, which ties every
            // position of the result row back to its column and key.
            extra_aggs.append(F("min")(kept));
            extras.push_back({py::reinterpret_borrow<py::object>(col), "min"});
            extra_aggs.append(F("max")(kept));
            extras.push_back({py::reinterpret_borrow<py::object>(col), "max"});
        }
        // All counts come first in the select, then the min and max pairs in the order of extras,
        // so the one row is read back in that order.
        for (py::handle e : extra_aggs) aggs.append(e);
        // One job over _source for every column; a global aggregate yields exactly one row.
        py::object row = py::list(self.attr("_source").attr("select")(aggs).attr("collect")())[0];
        size_t pos = 0;
        for (py::handle col : columns) {
            py::dict per;
            for (py::handle v : type_missing_values(self, col)) {
                // pos advances even for a dropped infinity, so later positions stay aligned; None
                // and NaN keep a zero count, so their keys are always present.
                py::object count = row[py::int_(pos++)];
                // Infinities are counted only where the column holds them.
                if (v.is_none() || !std::isinf(v.cast<double>()) || count.cast<long long>() != 0) per[v] = count;
            }
            counts[col] = per;
            summary[col] = py::dict();
        }
        // The summary becomes, e.g., {"age": {"min": 18, "max": 90}}, the min and max of the
        // column's present values.
        for (const Extra &e : extras) summary[e.col][py::str(e.key)] = row[py::int_(pos++)];
    }
    py::dict totals, shares;
    // Total missing cells per column, over every listed value.
    for (auto item : counts) {
        py::object total = py::int_(0);
        for (auto kv : py::reinterpret_borrow<py::dict>(item.second)) total = total + kv.second;
        totals[item.first] = total;
    }
    for (auto item : counts) {
        py::object total = totals[item.first];
        // A column with no missing cell has a total of 0 and gets no entry in shares.
        if (total.cast<long long>() == 0) continue;
        py::dict per;
        for (auto kv : py::reinterpret_borrow<py::dict>(item.second)) {
            py::object count = py::reinterpret_borrow<py::object>(kv.second);
            // Python int division gives floats: counts {nan: 2, None: 3} give shares {nan: 0.4,
            // None: 0.6}.
            per[kv.first] = count.cast<long long>() == 0 ? py::object(py::float_(0.0)) : count / total;
        }
        shares[item.first] = per;
    }
    // All four maps are set only after the job succeeds, so a failing job leaves them None and the
    // next call runs it again.
    self.attr("_missing_value_count_map") = counts;
    self.attr("_count_all_missing_values_map") = totals;
    self.attr("_missing_value_frequency_map") = shares;
    self.attr("_column_summary") = summary;
    return py::none();
}

bool unset_or_empty(py::handle self, const char *name) {
    // None or empty means the job has not filled the map yet.
    py::object m = py::getattr(self, name);
    return m.is_none() || py::len(m) == 0;
}

py::object missing_count(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    assert_exists(self, col, "Cannot fetch nan count for columns that are not in the dataset.");
    // The job fills every column's count at once; get_missing_value_count is memoised per column
    // on top of it.
    if (unset_or_empty(self, "_count_all_missing_values_map")) self.attr("_extract_missing_value_count_and_frequency_map")();
    return self.attr("_count_all_missing_values_map")[col];
}

py::dict missing_shares(py::handle self, py::handle col, const char *text) {
    assert_exists(self, col, text);
    // The same trigger as missing_count: the share map is filled by the same job.
    if (unset_or_empty(self, "_missing_value_frequency_map")) self.attr("_extract_missing_value_count_and_frequency_map")();
    return self.attr("_missing_value_frequency_map")[col];
}

py::object unique_missing_values(const br::Args &a) {
    py::list out;
    // Values with a non-zero share, in the order of type_missing_values, which pairs them one by
    // one with get_missing_value_frequencies.
    for (auto kv : missing_shares(a[0], a[1], "Cannot fetch unique missing values for columns that are not in the dataset."))
        if (kv.second.cast<double>() != 0.0) out.append(kv.first);
    return out;
}

py::object missing_value_frequencies(const br::Args &a) {
    py::list out;
    // The same filter and order as get_unique_missing_values, so the two lists align.
    for (auto kv : missing_shares(a[0], a[1], "Cannot fetch missing value frequencies for columns that are not in the dataset."))
        if (kv.second.cast<double>() != 0.0) out.append(kv.second);
    return out;
}

// Rows that hold a present value of the column.
long long present_count(py::handle self, py::handle col) {
    // 100 rows with 3 nulls and 2 NaN leave 95; in float columns infinities found in the column
    // also count as missing here.
    return self.attr("num_rows").cast<long long>() - self.attr("get_missing_value_count")(col).cast<long long>();
}

// A summary figure of the job above, or a null handle.
py::object summary_of(py::handle self, py::handle col, const char *key) {
    // Returns a null py::object, false in a test, when the column or key is absent; it may run the
    // missing-value job first, which fills min and max and leaves the per-column dicts that
    // count_integer_distincts adds nunique to.
    if (unset_or_empty(self, "_count_all_missing_values_map")) self.attr("_extract_missing_value_count_and_frequency_map")();
    py::dict summary = self.attr("_column_summary");
    if (!summary.contains(col)) return py::object();
    py::dict per = summary[col];
    if (!per.contains(key)) return py::object();
    return per[py::str(key)];
}

// ----------------------------------------------------------------- categories

// Fills the category counts of `col`, and with it those of every other column
// of few values, in one group-by job.
py::dict category_counts(py::handle self, py::handle col) {
    py::dict cache = self.attr("_category_counts");
    if (cache.contains(col)) return cache[col];
    py::dict schema = self.attr("_schema");
    // In a parts frame every other column is an integer part, taken whatever its distinct count.
    bool all_parts = !py::object(self.attr("_calendar_source")).is_none();
    py::list batch;
    batch.append(col);
    for (py::handle other : self.attr("columns")) {
        if (same(other, col) || cache.contains(other)) continue;
        std::string t = type_name(schema[other]);
        // Strings and booleans always join; integer and long columns join only with a distinct
        // count already known and at most kBatchedCategories, as summary_of never computes one;
        // float columns never join outside a parts frame.
        bool take = all_parts || t == "string" || t == "boolean";
        if (!take && (t == "integer" || t == "long")) {
            py::object n = summary_of(self, other, "nunique");
            take = n && n.cast<long long>() <= kBatchedCategories;
        }
        if (take) batch.append(other);
    }
    // Like the other statistics, the counts read _source, the unshuffled processed frame.
    py::object source = self.attr("_source");
    if (py::len(batch) == 1) {
        py::object c = qcol(col);
        // groupBy keeps null as a key of its own, so a null cell appears as a None key in counts.
        py::dict counts;
        for (py::handle row : source.attr("select")(c).attr("groupBy")(c).attr("count")().attr("collect")())
            counts[row[py::int_(0)]] = row[py::int_(1)];
        cache[col] = counts;
        return counts;
    }
    // Every column's values in the field of its kind, one struct per column
    // and row, exploded and counted together.
    struct Slot {
        const char *field, *type;
    };
    // A Spark array needs one element type, so each struct has one field per kind and fills only
    // its column's own field, leaving the others null.
    const Slot slots[] = {{"s", "string"}, {"l", "long"}, {"b", "boolean"}, {"d", "double"}};
    // Integer and long share the long field; every other type, float and double included, goes to
    // the double field.
    auto slot_of = [](const std::string &t) -> const char * {
        if (t == "string") return "s";
        if (t == "integer" || t == "long") return "l";
        if (t == "boolean") return "b";
        return "d";
    };
    py::list structs;
    std::vector<const char *> fields;
    for (size_t k = 0; k < py::len(batch); ++k) {
        py::handle name = batch[k];
        const char *field = slot_of(type_name(schema[name]));
        fields.push_back(field);
        py::list parts;
        // k tags each struct with the column's position in batch.
        parts.append(lit(py::int_(k)).attr("alias")("k"));
        for (const Slot &s : slots) {
            py::object v = std::string(s.field) == field ? qcol(name).attr("cast")(s.type) : lit(py::none()).attr("cast")(s.type);
            parts.append(v.attr("alias")(s.field));
        }
        structs.append(F("struct")(*parts));
    }
    // explode turns each source row into one row per batched column, so the job reads the source
    // once: 3 columns over 1000 rows give 3000 rows.
    py::object exploded = source.attr("select")(F("explode")(F("array")(*structs)).attr("alias")("x")).attr("select")("x.*");
    // Only the column's own field is set, so each group is one distinct value of one column, a
    // null cell included.
    py::object grouped = exploded.attr("groupBy")("k", "s", "l", "b", "d").attr("count")();
    std::vector<py::dict> found(py::len(batch));
    for (py::handle row : grouped.attr("collect")()) {
        size_t k = row[py::str("k")].cast<size_t>();
        // The column's own field gives the key, so a null cell is a None key, as in the
        // single-column path.
        found[k][row[py::str(fields[k])]] = row[py::str("count")];
    }
    // Every batched column is cached; found[0] is col, which batch starts with.
    for (size_t k = 0; k < found.size(); ++k) cache[batch[k]] = found[k];
    return found[0];
}

// The category counts of a duration column, whose values are seconds, by
// the whole seconds that the model is fed for them (cut toward zero), in
// order of first appearance.
py::dict whole_second_counts(const py::dict &counts) {
    py::dict out;
    for (auto kv : counts) {
        // Python's int of a float cuts toward zero: 1.7 s and 1.2 s both count under 1, and -0.5 s
        // under 0. The caller removes the None and NaN keys first, so every key converts.
        py::object seconds = py::int_(py::float_(py::reinterpret_borrow<py::object>(kv.first)));
        py::object count = py::reinterpret_borrow<py::object>(kv.second);
        if (out.contains(seconds)) count = py::object(out[seconds]) + count;
        out[seconds] = count;
    }
    return out;
}

py::object frequencies_as_dict(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    Imports &i = imp();
    // The cached dict belongs to category_counts; deleting from it would drop values for later
    // calls.
    py::dict counts = category_counts(self, col).attr("copy")();  // entries are removed below
    for (py::handle v : type_missing_values(self, col)) {
        // isin and get_index match NaN with NaN, so a NaN key is found that a dict lookup with
        // another NaN object would miss; keys is listed again for each value so its positions
        // match the dict after a deletion.
        py::list keys(counts);
        if (br::truthy(i.isin(v, keys))) {
            py::object pos = i.get_index(v, keys);
            PyDict_DelItem(counts.ptr(), keys[pos].ptr());
        }
    }
    // Duration columns merge their keys by whole seconds after the missing values are gone.
    if (is_instance(py::dict(self.attr("_schema_raw"))[col], i.DayTimeIntervalType)) counts = whole_second_counts(counts);
    py::object total = py::int_(0);
    for (auto kv : counts) total = total + kv.second;
    py::dict out;
    // Shares of the remaining count: {3.0: 3, 5.0: 1} gives {3.0: 0.75, 5.0: 0.25}.
    for (auto kv : counts) out[kv.first] = kv.second / total;
    return out;
}

py::object categories(const br::Args &a) {
    assert_exists(a[0], a[1], "Cannot fetch categories for columns that are not in the dataset.");
    // The categories are the keys of the share dict, in the order the group-by rows were
    // collected.
    return py::list(a[0].attr("_get_frequencies_as_dict")(a[1]));
}

py::object frequencies(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    assert_exists(self, col, "Cannot fetch frequencies for columns that are not in the dataset.");
    // A column of missing values alone is refused before any shares are taken.
    if (present_count(self, col) == 0)
        br::raise_value_error("Cannot get frequencies for column '" + br::str(col) + "' which only contains missing values.");
    // The values in the same order as get_categories, so both lists align.
    return py::list(self.attr("_get_frequencies_as_dict")(col).attr("values")());
}

// Integer-like columns (integers, longs, dates, intervals): the columns whose
// distinct counts meta inference asks for.
bool integer_like(py::handle self, py::handle col) {
    // The kind comes from the raw type: dates (processed to long) and durations (processed to
    // double, kind LONG) count as integer-like.
    py::object kind = table(self, "_fieldkind_map").attr("get")(py::dict(self.attr("_schema_raw"))[col]);
    Imports &i = imp();
    for (const char *k : {"INTEGER", "LONG", "DATE"})
        if (kind.is(i.ColumnType.attr(k))) return true;
    return false;
}

// One job: the exact distinct counts of all integer-like columns.
void count_integer_distincts(py::handle self) {
    // nunique runs summary_of before this, which leaves a dict per column in _column_summary for
    // the nunique entries written below.
    py::dict schema = self.attr("_schema");
    py::list names, aggs;
    for (py::handle col : self.attr("columns")) {
        if (!integer_like(self, col)) continue;
        std::string t = type_name(schema[col]);
        names.append(col);
        py::object c = qcol(col);
        // The only float-typed columns here are durations, processed to double; present drops NaN,
        // and the cast to long counts 1.2 s and 1.7 s as one value, as whole_second_counts does.
        py::object kept = is_float_name(t) ? py::object(F("when")(present(col, t), c)) : c;
        // A duration counts by the whole seconds it is fed as.
        if (is_instance(py::dict(self.attr("_schema_raw"))[col], imp().DayTimeIntervalType)) kept = kept.attr("cast")("long");
        // count_distinct skips nulls, so missing cells add no value.
        aggs.append(F("count_distinct")(kept));
    }
    // With no integer-like column no job runs, and summary_of then returns a null object.
    if (py::len(names) == 0) return;
    py::object row = py::list(self.attr("_source").attr("select")(aggs).attr("collect")())[0];
    py::dict summary = self.attr("_column_summary");
    // The k-th aggregate belongs to the k-th name, in column order.
    for (size_t k = 0; k < py::len(names); ++k) summary[names[k]][py::str("nunique")] = row[py::int_(k)];
}

py::object nunique(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    assert_exists(self, col, "Cannot fetch nunique for columns that are not in the dataset.");
    // Tried in order: a known distinct count, the batched integer job, the cached categories, and
    // a job for this column alone.
    py::object n = summary_of(self, col, "nunique");
    if (n) return n;
    // Skipped for parts frames, whose int parts fall through to the other routes.
    if (py::object(self.attr("_calendar_source")).is_none() && integer_like(self, col)) {
        count_integer_distincts(self);
        return summary_of(self, col, "nunique");
    }
    py::dict cache = self.attr("_category_counts");
    // The count of keys left after the missing values are removed and durations merged by whole
    // seconds.
    if (cache.contains(col)) return py::int_(py::len(self.attr("_get_frequencies_as_dict")(col)));
    std::string t = type_name(py::dict(self.attr("_schema"))[col]);
    py::object c = qcol(col);
    // The one-column fallback counts present values only, so NaN and infinities of a float column
    // add nothing.
    py::object kept = self.attr("_source").attr("select")(c).attr("where")(present(col, t));
    return first_value(kept.attr("select")(F("count_distinct")(c)));
}

// -------------------------------------------------------------- numeric

struct Texts {
    const char *exists, *type_prefix, *no_values_prefix;
};

// The checks of the one-column numeric statistics; returns the type name.
std::string numeric_checks(py::handle self, py::handle col, const Texts &t) {
    // The checks run in order: the column exists, its processed type is numeric, and it has a
    // present value.
    assert_exists(self, col, t.exists);
    std::string type = type_name(py::dict(self.attr("_schema"))[col]);
    if (!is_numeric_name(type))
        br::raise_value_error(t.type_prefix + br::str(col) + "' which has type " + type + ".");
    // present_count may run the missing-value job, which also fills min and max for extreme.
    if (present_count(self, col) == 0)
        br::raise_value_error(t.no_values_prefix + br::str(col) + "' which contains no numerical values.");
    return type;
}

py::object extreme(py::handle self, py::handle col, const char *key, const std::string &type) {
    // The min or max comes from the missing-value job when it holds them; a parts frame has none
    // there, so a one-column job runs.
    py::object v = summary_of(self, col, key);
    if (v) return v;
    py::object kept = F("when")(present(col, type), qcol(col));
    return first_value(self.attr("_source").attr("select")(F(key)(kept)));
}

py::object min_value(const br::Args &a) {
    std::string type = numeric_checks(a[0], a[1], {"Cannot get min value for columns that are not in the dataset.",
                                                   "Cannot calculate min for column '", "Cannot get min for column '"});
    return extreme(a[0], a[1], "min", type);
}

py::object max_value(const br::Args &a) {
    std::string type = numeric_checks(a[0], a[1], {"Cannot get max value for columns that are not in the dataset.",
                                                   "Cannot calculate max for column '", "Cannot get max for column '"});
    return extreme(a[0], a[1], "max", type);
}

py::object quantiles(const br::Args &a) {
    py::handle self = a[0], cols = a[1], num = a[2];
    // Values beyond 64 bits are clamped, so a huge count fails at the list allocation below and a
    // negative one here.
    long long n = br::clamped_int(num);
    if (n <= 0) br::raise_value_error("`num_quantiles` must be greater than 0. Provided: " + br::str(num));
    self.attr("assert_column_names_exist")(cols, "Cannot fetch quantiles for columns that are not in the dataset.");
    py::dict schema = self.attr("_schema");
    std::vector<std::string> messages;
    // Type errors of all columns are gathered and raised together, one per line; a column with no
    // present value raises at once, before later columns are looked at.
    for (py::handle col : cols) {
        std::string type = type_name(schema[col]);
        if (!is_numeric_name(type))
            messages.push_back("Cannot calculate quantiles for column '" + br::str(col) + "' which has type " + type + ".");
        if (present_count(self, col) == 0)
            br::raise_value_error("Cannot calculate quantiles for column '" + br::str(col) +
                                  "' which contains no numerical values.");
    }
    if (!messages.empty()) {
        std::string joined;
        for (size_t k = 0; k < messages.size(); ++k) joined += (k ? "\n" : "") + messages[k];
        br::raise_value_error(joined);
    }
    py::dict out;
    // One quantile is the maximum, the quantile at probability 1, with no approxQuantile job.
    if (n == 1) {
        for (py::handle col : cols) {
            py::list one;
            one.append(self.attr("get_max_value")(col));
            out[col] = one;
        }
        return out;
    }
    // The list is made at its full length first: a count that no list can
    // hold fails here, with the interpreter's memory error, instead of
    // exhausting memory value by value.
    py::list probabilities = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(n))), names;
    if (!probabilities) throw py::error_already_set();
    // Probabilities k/n for k from 1 to n: n = 4 gives 0.25, 0.5, 0.75, 1.0; the quantile at 0 is
    // never asked.
    for (long long k = 1; k <= n; ++k) {
        PyObject *p = PyFloat_FromDouble(static_cast<double>(k) / static_cast<double>(n));
        if (!p) throw py::error_already_set();
        PyList_SET_ITEM(probabilities.ptr(), k - 1, p);
    }
    // A float column's NaN and infinities take no part: they are nulls here.
    py::list selected;
    py::set chosen;
    // A column given twice is selected once but its quoted name goes into names twice, so
    // approxQuantile returns one list per entry of cols and they line up by position.
    for (py::handle col : cols) {
        names.append(py::str(quoted(col)));
        if (chosen.contains(col)) continue;
        chosen.add(col);
        std::string type = type_name(schema[col]);
        py::object c = is_float_name(type) ? py::object(F("when")(present(col, type), qcol(col))) : qcol(col);
        selected.append(c.attr("alias")(col));
    }
    // The relative error is split by n, so 0.1 over 10 quantiles gives 0.01; as _quantile_error is
    // below 1, the error stays under the 1/n gap between probabilities.
    double error = self.attr("_quantile_error").cast<double>() / static_cast<double>(n);
    py::list found = self.attr("_source").attr("select")(selected).attr("approxQuantile")(
        py::arg("col") = names, py::arg("probabilities") = probabilities, py::arg("relativeError") = error);
    size_t k = 0;
    // found holds one list per name, in the order of cols.
    for (py::handle col : cols) out[col] = found[k++];
    return out;
}

// The gaps of an integer column that its distinct count, minimum and maximum
// settle (one value, or values evenly spaced); null when they do not.
py::object settled_gaps(py::handle self, py::handle col) {
    // Worked example: values 10, 20, 30 have present 3 and distinct 3, span 20 and steps 2, so the
    // step is 10, and the pmod job checks that every value is 10 plus a multiple of 10.
    long long present = present_count(self, col);
    long long distinct = self.attr("get_nunique")(col).cast<long long>();
    py::list out;
    // One distinct value: every gap is 0, and a single present value has no gap at all, giving an
    // empty list.
    if (distinct == 1) {
        if (present > 1) out.append(py::int_(0));
        return out;
    }
    if (distinct != present) return py::object();  // a repeated value: the gaps hold 0 and others
    py::object lo = self.attr("get_min_value")(col), hi = self.attr("get_max_value")(col);
    py::object span = hi - lo, steps = py::int_(present - 1);
    // A span that the step count does not divide cannot be evenly spaced, e.g. 0, 1, 3: span 3
    // over 2 steps.
    if (!br::truthy(span.attr("__mod__")(steps).attr("__eq__")(py::int_(0)))) return py::object();
    py::object step = span.attr("__floordiv__")(steps);
    // n distinct multiples of the step from the minimum to the maximum are all
    // of them; a step of 1 needs no look at the values.
    if (!same(step, py::int_(1))) {
        // A step above 4.0e18 gets no check in Spark and goes to the general path instead.
        if (step.cast<double>() > 4.0e18) return py::object();
        py::object c = qcol(col);
        py::object off = F("pmod")(c - lit(lo), lit(step)).attr("__ne__")(lit(py::int_(0)));
        // count(when(...)) counts the present values off the step; null cells give null offsets
        // and are not counted.
        py::object misses = first_value(self.attr("_source").attr("select")(F("count")(F("when")(off, lit(py::int_(1))))));
        if (misses.cast<long long>() != 0) return py::object();
    }
    out.append(step);
    return out;
}

py::object unique_diff(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    std::string type = numeric_checks(self, col, {"Cannot fetch diffs for columns that are not in the dataset.",
                                                  "Cannot calculate diffs for column '", "Cannot calculate diffs for column '"});
    Imports &i = imp();
    // Only processed integer and long columns may be settled; dates, processed to long, are among
    // them.
    if (type == "integer" || type == "long") {
        py::object settled = settled_gaps(self, col);
        if (settled) return settled;
    }
    // The present values, split into ranges of about kDiffBucket values at
    // approximate quantiles: gaps inside each range come from a window over
    // that range alone, gaps between neighbouring ranges from their bounds.
    // No partition holds more than a range, and only distinct gaps reach the
    // driver.
    py::object v = F("col")("v"), p = F("col")("p"), d = F("col")("d");
    // Present values only, under the name v.
    py::object values = self.attr("_source").attr("select")(qcol(col).attr("alias")("v")).attr("where")(present(col, type));
    long long count = present_count(self, col);
    // 1000000 present values and 40 ideal partitions give min(40, 64, 20) = 20 ranges;
    // numeric_checks guarantees a present value, so there is at least one range.
    long long buckets = std::min<long long>({self.attr("_get_ideal_num_partitions")().cast<long long>(), kDiffBuckets,
                                             (count + kDiffBucket - 1) / kDiffBucket});
    py::object bucket = lit(py::int_(0));
    if (buckets > 1) {
        py::list probabilities;
        // Each value's range is the number of cuts strictly below it: with cuts [10, 20], 15 goes
        // to 1, 20 to 1 and 25 to 2, so equal values always share a range; the error 0.25/buckets
        // keeps each cut within a quarter of a range.
        for (long long k = 1; k < buckets; ++k) probabilities.append(py::float_(static_cast<double>(k) / buckets));
        py::list cuts = values.attr("approxQuantile")("v", probabilities, 0.25 / static_cast<double>(buckets));
        for (py::handle cut : cuts) bucket = bucket + F("when")(v.attr("__gt__")(cut), 1).attr("otherwise")(0);
    }
    py::object ranged = values.attr("withColumn")("p", bucket);
    // lag gives each value its predecessor inside its range; the first value of a range has none,
    // and its null gap is dropped below; repeated values give a gap of 0.
    py::object inside = ranged.attr("select")(
        (v - F("lag")(v).attr("over")(i.Window.attr("partitionBy")(p).attr("orderBy")(v))).attr("alias")("d"));
    py::object gaps = inside.attr("where")(d.attr("isNotNull")()).attr("distinct")();
    py::list out = values_of(gaps);
    // With one range every gap came from the window.
    if (buckets > 1) {
        // Ranges are cut by value, so they do not overlap; ordered by lo, each gap between
        // neighbours is the next lo minus the previous hi, e.g. ranges [1, 9] and [12, 20] give 3.
        py::object bounds = ranged.attr("groupBy")(p).attr("agg")(F("min")(v).attr("alias")("lo"), F("max")(v).attr("alias")("hi"))
                                .attr("orderBy")("lo");
        py::object previous;
        // seen starts from the window gaps, so a bound gap already found is not listed twice.
        py::set seen(out);
        for (py::handle row : bounds.attr("collect")()) {
            if (previous) {
                py::object gap = py::object(row[py::str("lo")]) - previous;
                if (!seen.contains(gap)) {
                    seen.add(gap);
                    out.append(gap);
                }
            }
            previous = row[py::str("hi")];
        }
    }
    return out;
}

// ------------------------------------------------------- calendar parts

py::object expand_datetime(const br::Args &a) {
    py::handle self = a[0], col = a[1], features = a[2];
    py::dict raw = self.attr("_schema_raw");
    // A KeyError with the column name as its argument, as a dict lookup would raise.
    if (!raw.contains(col)) {
        PyErr_SetObject(PyExc_KeyError, col.ptr());
        throw py::error_already_set();
    }
    std::string type = type_name(raw[col]);
    if (type != "timestamp" && type != "date" && type != "timestamp_ntz")
        br::raise_value_error("Cannot expand column " + br::str(col) + " which has type " + type);
    // A feature must be a str equal to one of these keys; anything else raises the ValueError
    // listing them.
    static const char *const keys[] = {"second", "minute", "hour", "dow", "day", "month", "year"};
    for (py::handle f : features) {
        bool known = false;
        for (const char *k : keys) known = known || (PyUnicode_Check(f.ptr()) && br::str(f) == k);
        if (!known) {
            py::list valid;
            for (const char *k : keys) valid.append(py::str(k));
            br::raise_value_error("Cannot expand column " + br::str(col) + " with exogenous features " + br::repr(features) +
                                  ". Valid exogenous features are " + br::repr(valid));
        }
    }
    // Parts are taken from the time since the epoch in UTC, whatever the
    // session's time zone, as the datetime transformer takes them from the
    // seconds fed to the model; a date's time of day is midnight.
    py::object c = qcol(col);
    py::object date, second_of_day;
    py::object zero = lit(py::int_(0));
    if (type == "date") {
        date = c;
        // A date has second 0 where it is present and null where it is null, so every part of a
        // null date is null.
        second_of_day = F("when")(c.attr("isNotNull")(), zero);
    } else if (type == "timestamp") {
        // One microsecond before the epoch: seconds is -1, pmod gives second_of_day 86399, and (-1
        // - 86399) / 86400 = -1 gives the day before the epoch.
        py::object seconds = F("floor")(F("unix_micros")(c) / py::float_(1e6));
        py::object day = lit(py::int_(86400));
        second_of_day = F("pmod")(seconds, day);
        date = F("date_from_unix_date")(((seconds - second_of_day) / day).attr("cast")("int"));
    } else {
        // Without a zone the wall-clock fields are read directly.
        date = F("to_date")(c);
        second_of_day = F("hour")(c) * py::int_(3600) + F("minute")(c) * py::int_(60) + F("second")(c);
    }
    py::list selected;
    for (py::handle f : features) {
        std::string key = br::str(f);
        // Parts come from second_of_day and date; dow maps dayofweek's 1 for Sunday through 7 for
        // Saturday, by +5 mod 7, to 0 for Monday through 6 for Sunday.
        py::object part;
        if (key == "second")
            part = F("pmod")(second_of_day, lit(py::int_(60)));
        else if (key == "minute")
            part = F("pmod")(F("floor")(second_of_day / py::int_(60)), lit(py::int_(60)));
        else if (key == "hour")
            part = F("floor")(second_of_day / py::int_(3600));
        else if (key == "dow")
            part = F("pmod")(F("dayofweek")(date) + py::int_(5), lit(py::int_(7)));
        else if (key == "day")
            part = F("dayofmonth")(date);
        else if (key == "month")
            part = F("month")(date);
        else
            part = F("year")(date);
        // get_safe_name makes col_feature, with _1, _2 and so on appended while that name is a
        // column of this interface.
        py::object name = self.attr("get_safe_name")(col, f);
        selected.append(part.attr("cast")("int").attr("alias")(name));
    }
    // The parts are taken from _source_raw, the renamed frame before preprocessing, where
    // datetimes still hold their raw type.
    py::object out = self.attr("_source_raw").attr("select")(selected);
    // Registering the result lets a SparkDataInterface built on it take this interface's row count
    // and missing counts.
    imp().calendar_sources[out] = py::make_tuple(self, col);
    return out;
}

// ----------------------------------------------------------- row processing

py::object process_data_row(const br::Args &a) {
    py::handle row = a[0], schema = a[1], profileset = a[2];
    py::dict replacements = (*g_cls).attr("_missing_value_type_replacement");
    py::object reference = (*g_cls).attr("_process_missing_value_row");
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(row)) {
        // Every column of the row needs an entry in profileset; a missing one raises there.
        py::object meta = profileset[item.first];
        py::object gap = meta.attr("gapprofile");
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (!gap.is_none()) {
            // The replacement is chosen by the column's processed type in schema.
            py::object replacement = replacements[py::reinterpret_borrow<py::dict>(schema)[item.first]];
            // Goes through the class attribute, the same function that open_stream hands RowCoder
            // as its reference.
            py::dict coded = reference(py::arg("col") = item.first, py::arg("missing_value_col") = gap.attr("name"),
                                       py::arg("value") = value, py::arg("possible_missing_values") =
                                           gap.attr("possible_missing_values"),
                                       py::arg("missing_value_replacement") = replacement);
            value = coded[item.first];
            // Both the column and its indicator column enter out.
            for (auto kv : coded) out[kv.first] = kv.second;
        } else {
            out[item.first] = value;
        }
        // Checked after coding: a null or NaN that a listed missing value turned into the
        // replacement passes, while one left as it is raises, in a column without missing-value
        // meta too.
        if (value.is_none()) spark::refuse_unlisted(item.first, "a null value");
        if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) spark::refuse_unlisted(item.first, "NaN");
    }
    return out;
}

// The batch generator: inert until first advanced.  It reads its rows from
// the pickled row batches that Spark streams for a local iteration over a
// frame (partition by partition, the next partition requested only when the
// last is read), or from any iterable of rows.
struct BatchStream {
    py::object iface;       // reads iface._df and checks the batch size, or null
    py::object schema, profileset;
    py::object rows;        // an iterable of rows, or null
    py::object batch_size_given;
    // Clamped at 64 bits from batch_size_given, which is kept for the error message.
    long long batch_size = 0;
    // started flips at the first next; done is set when the rows run out or a step fails, after
    // which every next stops.
    bool started = false, done = false;
    std::unique_ptr<spark::RowCoder> coder;
    // Only the pickled path sets frames; feed_one reads row_iter otherwise.
    py::object frames;      // iterator of pickled batches
    py::object row_iter;    // iterator of row objects
    // Kept alive because decoded text cells point into its bytes.
    py::object frame;       // the batch being read
    // Rows of the current frame, read from next_row on.
    spark::DecodedRows decoded;
    size_t next_row = 0;
    py::object unpickled;   // a batch the reader left to Python's pickle
    Py_ssize_t next_unpickled = 0;
};

void open_stream(BatchStream &st) {
    Imports &i = imp();
    if (st.iface) {
        long long rows = st.iface.attr("num_rows").cast<long long>();
        // Only the interface path checks the size: batch_size 1000 over 500 rows raises at the
        // first next, not when the generator is made.
        if (st.batch_size > rows)
            br::raise_value_error("Batch size " + br::str(st.batch_size_given) + " is larger than the number of rows in the dataset (" +
                                  std::to_string(rows) + ").");
        // The schema is read here, at the first next, not when the generator is made.
        st.schema = st.iface.attr("_schema");
    }
    // The coder is built per pass with the class tables, so every generator codes its rows anew.
    st.coder = std::make_unique<spark::RowCoder>(st.schema, st.profileset, (*g_cls).attr("_missing_value_type_replacement"),
                                                 (*g_cls).attr("_process_missing_value_row"), st.batch_size);
    if (!st.iface) {
        st.row_iter = py::iter(st.rows);
        return;
    }
    py::object df = st.iface.attr("_df");
    // The private helper reads the JVM's batches through the socket that toPythonIterator opens,
    // NoOpSerializer leaving each as raw bytes; without it, or without _jdf, rows come one Row at
    // a time.
    if (i.local_iterator && py::hasattr(df, "_jdf")) {
        py::object sock = df.attr("_jdf").attr("toPythonIterator")(false);
        st.frames = py::iter(i.local_iterator(sock, i.NoOpSerializer()));
    } else {
        // prefetchPartitions false: the next partition is asked for only when the last is read.
        st.row_iter = py::iter(df.attr("toLocalIterator")(py::arg("prefetchPartitions") = false));
    }
}

// Adds one more row to the coder; false when the rows have run out.
bool feed_one(BatchStream &st) {
    spark::RowCoder &coder = *st.coder;
    // Order per call: a row of the decoded frame, else a row left to pickle, else the next item.
    if (st.next_row < st.decoded.rows) {
        // Cells are width per row, row after row, so a row starts at next_row * width.
        coder.add(&st.decoded.cells[st.next_row * coder.width()]);
        ++st.next_row;
        return true;
    }
    if (st.unpickled && st.next_unpickled < PySequence_Fast_GET_SIZE(st.unpickled.ptr())) {
        coder.add_object(PySequence_Fast_GET_ITEM(st.unpickled.ptr(), st.next_unpickled++));
        return true;
    }
    py::object &it = st.frames ? st.frames : st.row_iter;
    PyObject *next = PyIter_Next(it.ptr());
    if (!next) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object item = py::reinterpret_steal<py::object>(next);
    // On the row-iterator path each item is one row.
    if (!st.frames) {
        coder.add_object(item);
        return true;
    }
    // Reset first, so a failed decode leaves no rows of the previous frame.
    st.decoded.rows = st.next_row = 0;
    st.unpickled = py::object();
    st.frame = item;
    char *data = nullptr;
    Py_ssize_t size = 0;
    // PyBytes_AsStringAndSize fails, with an error set, for anything not bytes; both failures fall
    // through to pickle.
    if (PyBytes_AsStringAndSize(item.ptr(), &data, &size) == 0 &&
        spark::decode_pickled_rows(std::string_view(data, static_cast<size_t>(size)), coder.width(), st.decoded))
        return true;
    // Clears the error of a non-bytes item, if any, before the fallback.
    PyErr_Clear();
    // out is unspecified after a failed decode, so its row count is reset.
    st.decoded.rows = 0;
    // A batch that pickle.loads cannot read, or that is no sequence, raises here, and batches_next
    // then finishes the stream.
    st.unpickled = py::reinterpret_steal<py::object>(
        PySequence_Fast(imp().pickle_loads(item).ptr(), "a pickled batch of rows is a sequence"));
    if (!st.unpickled) throw py::error_already_set();
    st.next_unpickled = 0;
    // true here means progress, not a row added: the loop in batches_next calls again until the
    // batch is full.
    return true;
}

void finish(BatchStream &st) {
    // done makes every later next raise StopIteration; the references go now rather than with the
    // generator.
    st.done = true;
    st.frames = py::object();
    st.row_iter = py::object();
    st.frame = py::object();
    st.unpickled = py::object();
    st.coder.reset();
}

BatchStream &stream_of(py::handle gen) {
    // The capsule put on _state by make_batches holds the stream.
    py::capsule cap = py::reinterpret_borrow<py::capsule>(py::object(gen.attr("_state")));
    return *static_cast<BatchStream *>(cap.get_pointer());
}

py::object batches_next(const br::Args &a) {
    BatchStream &st = stream_of(a[0]);
    // Raising StopIteration from __next__ ends the iteration.
    auto stop = []() -> py::object {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    };
    if (st.done) return stop();
    try {
        if (!st.started) {
            st.started = true;
            open_stream(st);
        }
        // With a batch size of 0 or less the coder is never full, so the rows run out and the pass
        // yields no batch.
        while (!st.coder->full()) {
            if (!feed_one(st)) {
                finish(st);  // a partial batch never reaches training
                return stop();
            }
        }
        return st.coder->take();
    } catch (...) {
        finish(st);
        throw;
    }
}

py::object make_batches(std::unique_ptr<BatchStream> st, py::handle profileset, py::handle batch_size) {
    st->profileset = py::reinterpret_borrow<py::object>(profileset);
    st->batch_size_given = py::reinterpret_borrow<py::object>(batch_size);
    st->batch_size = br::clamped_int(batch_size);  // beyond 64 bits: the largest (or smallest) one
    // The capsule owns the stream and deletes it when the generator is collected.
    py::capsule cap(st.release(), [](void *p) { delete static_cast<BatchStream *>(p); });
    // Nothing is opened here; the first next does it.
    py::object g = imp().Batches();
    g.attr("_state") = cap;
    return g;
}

py::object generate_data(const br::Args &a) {
    auto st = std::make_unique<BatchStream>();
    // The interface path: rows come from iface._df, the size is checked against num_rows at the
    // first next.
    st->iface = py::reinterpret_borrow<py::object>(a[0]);
    return make_batches(std::move(st), a[1], a[2]);
}

py::object batches_from_rows(const br::Args &a) {
    auto st = std::make_unique<BatchStream>();
    // The rows path: schema is given and there is no row count to check against.
    st->rows = py::reinterpret_borrow<py::object>(a[0]);
    st->schema = py::reinterpret_borrow<py::object>(a[1]);
    return make_batches(std::move(st), a[2], a[3]);
}

// ------------------------------------------------------------ fitting

// The numeric columns whose Spark type cannot hold the numbers the metas let
// the synthesizer give back (an int column of a table learnt as bigint, a
// float column of one learnt as double), each as (internal name, external
// name, message, castable): a wider type holds them.  A frame trained on
// must hold them: the rows drawn afterwards come back in its types.
py::object misfits(const br::Args &a) {
    py::handle self = a[0], profileset = a[1];
    Imports &i = imp();
    py::dict mapping = self.attr("column_name_mapping");
    py::dict raw = self.attr("_schema_raw");
    py::list out;
    for (py::handle item : profileset.attr("items")()) {
        py::object name = item[py::int_(0)], meta = item[py::int_(1)];
        // Profiles of columns not in the raw schema are skipped.
        if (!raw.contains(name)) continue;
        py::object type = raw[name];
        // Only IntegerType, LongType and FloatType columns are tested; every other type is
        // skipped.
        const char *held = is_instance(type, i.IntegerType) ? "int32"
                           : is_instance(type, i.LongType)  ? "int64"
                           : is_instance(type, i.FloatType) ? "float32"
                                                            : nullptr;
        if (!held) continue;
        vantorel::frameport::Span span = vantorel::frameport::generated_span(meta);
        if (vantorel::frameport::span_fits(span, i.np.attr("dtype")(held))) continue;
        // A name with no entry in the mapping is reported as it is.
        py::object external = mapping.contains(name) ? py::object(mapping[name]) : name;
        // castable is always true here.
        out.append(py::make_tuple(name, external,
                                  "Column " + br::repr(external) + " is of type " + br::str(type.attr("simpleString")()) +
                                      " in this frame, which " + vantorel::frameport::unheld_text(span),
                                  py::bool_(true)));
    }
    return out;
}

// ------------------------------------------------------------ from tensors

// Generated integers: floats rounded to the nearest integer, NaN and the
// infinities as nulls; a value outside the column's range is refused.
py::list integer_values(py::handle name, py::array values, bool narrow) {
    // lo is inclusive and hi exclusive: 2147483647.6 rounds to 2147483648, which reaches hi and is
    // refused in a 32-bit column.
    double lo = narrow ? -2147483648.0 : -9223372036854775808.0;
    double hi = narrow ? 2147483648.0 : 9223372036854775808.0;
    py::ssize_t n = values.size();
    py::list out(n);
    char kind = values.dtype().kind();
    auto refuse = [&](const std::string &v) {
        br::raise_value_error("Column '" + br::str(name) + "': the generated value " + v + " does not fit a " +
                              (narrow ? "32" : "64") + "-bit integer.");
    };
    if (kind == 'f') {
        br::CArray<double> d = br::c_array<double>(values);
        const double *p = d.data();
        for (py::ssize_t k = 0; k < n; ++k) {
            PyObject *o;
            // NaN and the infinities become None, a null cell.
            if (!std::isfinite(p[k])) {
                o = Py_NewRef(Py_None);
            } else {
                // nearbyint uses the current rounding mode, by default to nearest with ties to
                // even, so 2.5 gives 2.
                double r = std::nearbyint(p[k]);
                if (r < lo || r >= hi) refuse(br::str(py::float_(p[k])));
                o = PyLong_FromLongLong(static_cast<long long>(r));
            }
            PyList_SET_ITEM(out.ptr(), k, o);
        }
        return out;
    }
    // Other arrays go through tolist: ints are range checked, while None and bools pass unchanged.
    py::list items = values.attr("tolist")();
    for (py::ssize_t k = 0; k < n; ++k) {
        py::handle v = items[k];
        if (!v.is_none() && !PyBool_Check(v.ptr())) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            // -1 with an error set marks an object that is not an int.
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow || (narrow && (x < -2147483648LL || x > 2147483647LL))) refuse(br::str(v));
        }
        PyList_SET_ITEM(out.ptr(), k, Py_NewRef(v.ptr()));
    }
    return out;
}

// A column's possible missing values as the values a Spark frame holds for
// them: metas built from a pandas frame list pandas' and NumPy's markers
// (NA, NaT, NumPy's NaN), which a Spark column holds as a null, or as a NaN
// in a float column; NumPy scalars become the interpreter's values, and
// timestamps and durations the seconds that the processed frame holds.
py::list spark_missing_values(py::handle pmv, bool float_column) {
    static br::Lazy isnan_fn("vantorel3.utils.voidhelpers", "isnan");
    static br::Lazy np_generic("numpy", "generic");
    static br::Lazy py_datetime("datetime", "datetime");
    static br::Lazy py_timedelta("datetime", "timedelta");
    static br::Lazy pd_timestamp("pandas", "Timestamp");
    py::list out;
    for (py::handle v : pmv) {
        // Plain Python values, exact floats, texts, ints and bools, stay as they are.
        if (v.is_none() || PyFloat_CheckExact(v.ptr()) || PyUnicode_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
            PyBool_Check(v.ptr())) {
            out.append(v);
        } else if (br::truthy(isnan_fn(v))) {
            // Other NaN-like markers (a NumPy NaN scalar, NA, NaT) become NaN in a float column
            // and None elsewhere.
            out.append(float_column ? py::object(py::float_(std::numeric_limits<double>::quiet_NaN())) : py::object(py::none()));
        } else if (is_instance(v, py_datetime.get())) {
            // A timestamp without zone is wall-clock time read as UTC, as the
            // data interfaces read it on the way in.
            py::object ts = pd_timestamp(v);
            if (ts.attr("tz").is_none()) ts = ts.attr("tz_localize")("UTC");
            // Zone-aware values keep their zone; either way timestamp() gives seconds since the
            // epoch, the form the processed frame holds.
            out.append(ts.attr("timestamp")());
        } else if (is_instance(v, py_timedelta.get())) {
            // A duration becomes its seconds, e.g. 1.5 s gives 1.5.
            out.append(v.attr("total_seconds")());
        } else if (is_instance(v, np_generic.get())) {
            // item() turns a NumPy scalar into the interpreter's value.
            out.append(v.attr("item")());
        } else {
            out.append(v);
        }
    }
    return out;
}

py::object from_tensors(const br::Args &a) {
    py::handle self = a[0], tensors = a[1], profileset = a[2], session = a[3];
    Imports &i = imp();
    // The session is checked before any tensor is read.
    if (session.is_none()) br::raise_value_error(kNoSession);
    py::dict schema = self.attr("_schema");
    py::dict raw = self.attr("_schema_raw");
    py::dict np_types = table(self, "_type_map_np");
    py::object impute = self.attr("impute_missing_values");
    py::object decode = self.attr("decode_byte_strings");
    py::object tf_string = i.tf.attr("string");
    std::vector<py::list> columns;
    for (py::handle item : profileset.attr("items")()) {
        py::object name = item[py::int_(0)], meta = item[py::int_(1)];
        py::object tensor = py::reinterpret_borrow<py::dict>(tensors)[name];
        py::array values = i.np.attr("asarray")(tensor);
        // The NumPy target follows the processed type, as the frame was trained on processed
        // values.
        py::object target = np_types[schema[name]];
        // Texts come as a string tensor, or as an array of byte strings.
        bool texts = (py::hasattr(tensor, "dtype") && py::object(tensor.attr("dtype")).is(tf_string)) ||
                     (target.is(i.np.attr("bytes_")) && (values.dtype().kind() == 'S' || values.dtype().kind() == 'O'));
        py::list list;
        if (target.is(i.np.attr("int32")) || target.is(i.np.attr("int64"))) {
            // int32 targets get the 32-bit range check, int64 the 64-bit one.
            list = integer_values(name, values, target.is(i.np.attr("int32")));
        } else {
            bool bytes_target = target.is(i.np.attr("bytes_"));
            char kind = values.dtype().kind();
            // astype runs only when the dtype differs; bytes targets keep object and byte-string
            // arrays as they are.
            if (!(bytes_target && (kind == 'O' || kind == 'S')) && !same(values.attr("dtype"), i.np.attr("dtype")(target)))
                values = py::array(values.attr("astype")(target));
            list = values.attr("tolist")();
        }
        py::object gap = meta.attr("gapprofile");
        if (!gap.is_none()) {
            py::list codes = vantorel::frameport::codes_to_rebuild(
                gap, i.np.attr("asarray")(py::reinterpret_borrow<py::dict>(tensors)[gap.attr("name")]).attr("tolist")());
            // Codes in 1..n take the listed value, in its Spark form; other rows keep the
            // generated value.
            list = impute(py::arg("values") = list, py::arg("missing_value_reprs") = codes,
                          py::arg("possible_missing_values") = spark_missing_values(gap.attr("possible_missing_values"),
                                                                                   is_float_name(type_name(raw[name]))));
        }
        // Decoding follows imputation, so generated bytes end as str beside listed text values.
        if (texts) list = decode(py::arg("values") = list);
        columns.push_back(list);
    }
    // The shortest column sets the row count; with no columns there are no rows.
    size_t n = columns.empty() ? 0 : SIZE_MAX;
    for (auto &c : columns) n = std::min(n, py::len(c));
    py::list rows(n);
    for (size_t r = 0; r < n; ++r) {
        // Tuples follow profileset order, which must be the order of _df's schema, as
        // createDataFrame applies it by position.
        py::tuple t(columns.size());
        for (size_t c = 0; c < columns.size(); ++c) {
            PyObject *v = PyList_GET_ITEM(columns[c].ptr(), r);
            PyTuple_SET_ITEM(t.ptr(), c, Py_NewRef(v));
        }
        PyList_SET_ITEM(rows.ptr(), r, t.release().ptr());
    }
    py::object df = session.attr("createDataFrame")(rows, py::arg("schema") = self.attr("_df").attr("schema"));
    // Dates, timestamps and durations go back from numbers to their raw types.
    df = self.attr("_apply_spark_postprocessing")(df);
    // Back to the user's names, by position (see init).
    py::dict mapping = self.attr("column_name_mapping");
    py::list internal(df.attr("columns")), labels;
    // Names with no mapping entry stay as they are; toDF runs only when some name changes.
    for (py::handle name : internal) labels.append(mapping.contains(name) ? mapping[name] : name);
    if (!labels.equal(internal)) df = df.attr("toDF")(*labels);
    return df;
}

}  // namespace

VANTOREL_MODULE(gridframeport, m) {
    br::Module mod(m);
    Imports &i = imp();
    // Loaded with the module: NumPy, PySpark, TensorFlow and the package's
    // vocabulary, data interface and helpers.
    i.np = py::module_::import("numpy");
    i.tf = py::module_::import("tensorflow");
    i.F = py::module_::import("pyspark.sql.functions");
    i.T = py::module_::import("pyspark.sql.types");
    i.Window = py::module_::import("pyspark.sql.window").attr("Window");
    i.SparkContext = py::module_::import("pyspark").attr("SparkContext");
    i.udf = i.F.attr("udf");
    i.partial = py::module_::import("functools").attr("partial");
    i.pickle_loads = py::module_::import("pickle").attr("loads");
    i.NoOpSerializer = py::module_::import("pyspark.serializers").attr("NoOpSerializer");
    py::module_ rdd = py::module_::import("pyspark.rdd");
    // The private helper is optional; open_stream falls back when it is missing.
    if (py::hasattr(rdd, "_local_iterator_from_socket")) i.local_iterator = rdd.attr("_local_iterator_from_socket");
    for (auto [field, name] : std::vector<std::pair<py::object *, const char *>>{
             {&i.IntegerType, "IntegerType"}, {&i.LongType, "LongType"}, {&i.FloatType, "FloatType"},
             {&i.DoubleType, "DoubleType"}, {&i.StringType, "StringType"}, {&i.BooleanType, "BooleanType"},
             {&i.TimestampType, "TimestampType"}, {&i.TimestampNTZType, "TimestampNTZType"}, {&i.DateType, "DateType"},
             {&i.DayTimeIntervalType, "DayTimeIntervalType"}})
        *field = i.T.attr(name);
    i.ColumnType = py::module_::import("vantorel3.fieldkind").attr("ColumnType");
    py::module_ frameport = py::module_::import("vantorel3.frameport.frameport");
    i.DataInterface = frameport.attr("DataInterface");
    i.internal_names = frameport.attr("_internal_names");
    i.pass_through = frameport.attr("pass_through");
    i.aggregate_records = py::module_::import("vantorel3.utils.aggregate").attr("aggregate_records");
    py::module_ voidhelpers = py::module_::import("vantorel3.utils.voidhelpers");
    i.isin = voidhelpers.attr("isin");
    i.get_index = voidhelpers.attr("get_index");
    // A weak-key map, so a parts frame is not kept alive by this registry.
    i.calendar_sources = py::module_::import("weakref").attr("WeakKeyDictionary")();
    m.attr("np") = i.np;
    m.attr("tf") = i.tf;
    m.attr("F") = i.F;
    m.attr("T") = i.T;
    m.attr("ColumnType") = i.ColumnType;
    m.attr("DataInterface") = i.DataInterface;
    m.attr("pass_through") = i.pass_through;
    m.attr("aggregate_records") = i.aggregate_records;
    m.attr("isin") = i.isin;
    m.attr("get_index") = i.get_index;
    py::object typing = py::module_::import("typing");
    py::object Dict = typing.attr("Dict");
    py::object cached_property = py::module_::import("functools").attr("cached_property");

    // The class tables, built once the Spark types above are imported.
    Tables t = build_tables();
    auto S = &PyUnicode_Type;
    br::ClassBuilder b(mod, "SparkDataInterface", py::make_tuple(i.DataInterface));
    // g_cls is taken before the methods are defined, so init and process_data_row find the class.
    g_cls = b.cls_cell();
    b.doc("Data interface for spark dataframes.\n"
          "\n"
          "Allows the QVK to work with large datasets that do not fit entirely into memory.\n"
          "\n"
          "Example:\n"
          "    >>> from pyspark.sql import SparkSession\n"
          "    >>> from vantorel_datasets import tables\n"
          "    >>> spark = SparkSession.builder.master(\"local[2]\").getOrCreate()\n"
          "    >>> sdf = tables.mixed.load_spark(spark=spark)\n"
          "    >>> frameport = SparkDataInterface(sdf)\n"
          "    >>> frameport.columns\n"
          "    ['x_nans', 'age', 'gender', 'income', 'DOB']");
    for (const char *name : {"_type_map_tf", "_type_map_np", "_fieldkind_map", "_missing_values_type_map",
                             "_missing_value_type_replacement"})
        b.annotation(name, Dict);
    b.attr("_type_map_tf", t.tf);
    b.attr("_type_map_np", t.np_);
    b.attr("_fieldkind_map", t.kind);
    b.attr("_missing_values_type_map", t.missing);
    b.attr("_missing_value_type_replacement", t.replacement);

    // Each cached name becomes a functools.cached_property: computed on the first read per
    // instance and then kept, unless an instance attribute replaces it, as init does for num_rows.
    auto cached = [&](const char *name, br::Impl fn) { b.attr(name, cached_property(b.function(name, {"self"}, std::move(fn)))); };
    auto L = &PyList_Type;
    auto I = &PyLong_Type;

    b.method("__init__",
             {"self", "df", br::arg("auto_repartition").def(py::bool_(true)), br::arg("quantile_error").def(py::float_(0.1))},
             init);
    b.method("_get_missing_values_column_map", {"self"}, missing_values_column_map);
    b.property("raw_dataframe", [](const br::Args &a) -> py::object { return a[0].attr("_df_raw"); });
    b.staticmethod("_not_in_missing_values", {"col", br::arg("missing_values").is(L)}, not_in_missing_values,
                   "Whether a value is none of the given missing values (None matches None, NaN matches NaN).");
    // The columns follow the processed schema, which keeps the raw column order.
    cached("columns", [](const br::Args &a) -> py::object { return py::list(a[0].attr("_schema")); });
    // The first read counts _df_raw with a Spark job.
    cached("num_rows", [](const br::Args &a) -> py::object { return py::int_(a[0].attr("_df_raw").attr("count")()); });
    cached("_schema_raw", [](const br::Args &a) -> py::object { return schema_of(a[0].attr("_df_raw")); });
    // The processed schema, from _df, keys the tf and NumPy tables and the missing-value lists.
    cached("_schema", [](const br::Args &a) -> py::object { return schema_of(a[0].attr("_df")); });
    b.method("expand_datetime", {"self", br::arg("col").is(S), br::arg("exogenous_features").is(L)}, expand_datetime,
             "The calendar parts of a date or timestamp column, one integer column per requested part.");
    b.memoised("get_quantiles", {"self", br::arg("cols").is(&PyTuple_Type), br::arg("num_quantiles").is(I)}, quantiles);
    b.method("_get_quantiles",
             {"self", br::arg("col").is(S), br::arg("num_quantiles").is(I), br::arg("possible_missing_values").is(&PyTuple_Type)},
             [](const br::Args &) -> py::object { return py::list(); });
    b.memoised("get_categories", {"self", br::arg("col").is(S)}, categories);
    b.memoised("get_frequencies", {"self", br::arg("col").is(S)}, frequencies);
    b.memoised("_get_frequencies_as_dict", {"self", br::arg("col").is(S)}, frequencies_as_dict);
    b.method("get_unique_diff", {"self", br::arg("col").is(S)}, unique_diff);
    b.memoised("get_min_value", {"self", br::arg("col").is(S)}, min_value);
    b.memoised("get_max_value", {"self", br::arg("col").is(S)}, max_value);
    b.memoised("get_missing_value_frequencies", {"self", br::arg("col").is(S)}, missing_value_frequencies);
    b.method("_extract_missing_value_count_and_frequency_map", {"self"}, extract_missing);
    b.memoised("get_nunique", {"self", br::arg("col").is(S)}, nunique);
    b.method("get_column_dtype", {"self", br::arg("col").is(S)}, column_dtype);
    b.memoised("get_missing_value_count", {"self", br::arg("col").is(S)}, missing_count);
    b.method("get_unique_missing_values", {"self", br::arg("col").is(S)}, unique_missing_values);
    b.staticmethod("_get_any_invalid_names", {"df"}, any_invalid_names);
    b.method("_get_ideal_num_partitions", {"self"}, ideal_num_partitions);
    b.method("_apply_spark_preprocessing", {"self", "df"}, apply_preprocessing);
    b.staticmethod("_preprocess_timedelta_column", {"df", br::arg("col").is(S)}, preprocess_timedelta);
    b.staticmethod("_preprocess_datetime_column", {"df", br::arg("col").is(S), "col_spark_type"}, preprocess_datetime);
    b.method("_apply_spark_postprocessing", {"self", "df"}, apply_postprocessing);
    b.staticmethod("_postprocess_timedelta_column", {"df", br::arg("col").is(S)}, postprocess_timedelta);
    b.method("_postprocess_datetime_column", {"self", "df", br::arg("col").is(S)}, postprocess_datetime);
    b.staticmethod("process_data_row", {br::arg("row").is(&PyDict_Type), br::arg("schema").is(&PyDict_Type), "profileset"},
                   process_data_row,
                   "The row with every missing value of a column that has a missing-value meta replaced, followed by\n"
                   "the column's missing-value code.");

    // The batch generator class is an implementation detail: built, kept,
    // and taken off the module again.
    br::ClassBuilder gen(mod, "_SparkBatches", py::make_tuple());
    // Built apart from SparkDataInterface; its instances carry the stream in _state.
    gen.doc("Yields the training batches of Spark rows.");
    gen.method("__iter__", {"self"}, [](const br::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a[0]); });
    gen.method("__next__", {"self"}, batches_next);
    i.Batches = gen.build();
    // Removed from the module, the class stays reachable through imp().Batches alone.
    py::delattr(m, "_SparkBatches");

    // Each call makes a new generator, so every dataset pass restarts the frame's stream.
    b.method("_generate_data", {"self", "profileset", br::arg("batch_size").is(I)}, generate_data,
             "The training batches of one pass over the frame (a generator, inert until first advanced).");
    b.staticmethod("_batches_from_rows",
                   {"rows", br::arg("schema").is(&PyDict_Type), "profileset", br::arg("batch_size").is(I)},
                   batches_from_rows,
                   "The batches of `process_data_row` over an iterable of rows (Spark rows in schema order, or\n"
                   "dictionaries), as `_generate_data` makes them: for the executors of distributed training.");
    b.method("_misfits", {"self", "profileset"}, misfits,
             "The numeric columns whose Spark type cannot hold the numbers the synthesizer gives back for them,\n"
             "each as (internal name, external name, message, castable).");
    b.method("from_tensors",
             {"self", br::arg("tensors").is(&PyDict_Type), "profileset", br::arg("spark").def_none(), br::varkw()},
             from_tensors, "A Spark DataFrame of the table's columns, names and types from generated tensors.");
    b.build();
}
