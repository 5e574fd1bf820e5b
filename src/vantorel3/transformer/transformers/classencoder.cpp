// CategoricalTransformer: a categorical column (or a missing-value indicator
// column, or a calendar part) as a one-hot through a static hash table of its
// categories, and sampled indices back to categories.  Category p (from 0)
// has index p + 1; index 0 stands for values outside the categories and for
// rows marked missing.
#include "vantorel3/transformer/_shared/encoding.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using br::truthy;

namespace {

struct Imports {
    py::object Transformer, CategoricalMeta, MissingValueMeta, fieldkind_to_tf_type_map, ColumnType;
    py::object cls;  // CategoricalTransformer, once built
};
Imports *I = nullptr;

py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], inverse = a[2], categories = a[3], dtype = a[4], missing_value_col = a[5];
    br::super_attr(I->cls, self, "__init__")(py::arg("col") = col, py::arg("dtype") = dtype,
                                             py::arg("inverse") = inverse);
    set_plain(self, "categories", encoding::new_list(categories));
    set_plain(self, "missing_value_col", missing_value_col);
    set_plain(self, "table", py::none());
    return py::none();
}

py::object names(const br::Args &a) { return encoding::own_column(a[0]); }

py::object index_dtype(py::handle column_dtype) {
    const auto &tf = encoding::tf();
    return column_dtype.equal(tf.int64) ? tf.int64 : tf.int32;
}

// Float categories are keyed by their float64 bit patterns (the hash tables
// take no floating keys); adding 0.0 first makes -0.0 and 0.0 one key.
py::object float_keys(py::handle values) {
    const auto &tf = encoding::tf();
    return tf.bitcast(tf.cast(values, tf.float64) + py::float_(0.0), tf.int64);
}

// Values of a column as the tables hold them: floats by their bit patterns,
// booleans as 0 and 1 (the hash tables take neither as keys, nor booleans as
// values), anything else as it is.
py::object table_form(py::handle values, py::handle column_dtype, bool as_key) {
    const auto &tf = encoding::tf();
    if (as_key && truthy(column_dtype.attr("is_floating"))) return float_keys(values);
    if (column_dtype.equal(tf.boolean)) return tf.cast(values, tf.int32);
    // Whole numbers fed as floats (a duration's seconds from a Spark frame)
    // are read as the categories' integers.
    if (as_key && truthy(column_dtype.attr("is_integer")) && truthy(values.attr("dtype").attr("is_floating")))
        return tf.cast(values, column_dtype);
    return py::reinterpret_borrow<py::object>(values);
}

// The keys of an integer column fed in an unsigned dtype: a nullable unsigned
// pandas column (UInt32, UInt64) reaches the transformers in its own dtype
// (uint32, uint64), while its meta's type (INTEGER, LONG) keys the table in
// the signed dtype of the same width.  The values are read as that dtype's;
// a value beyond its range is no category, and `in_range` (None when every
// value of the fed dtype fits) marks the rows that are not.
struct UnsignedKeys {
    py::object keys, in_range;
};

bool fed_unsigned(py::handle values, py::handle column_dtype) {
    py::object fed = values.attr("dtype");
    return truthy(column_dtype.attr("is_integer")) && !truthy(column_dtype.attr("is_unsigned")) &&
           truthy(fed.attr("is_integer")) && truthy(fed.attr("is_unsigned"));
}

UnsignedKeys unsigned_keys(py::handle values, py::handle column_dtype) {
    const auto &tf = encoding::tf();
    py::object fed = values.attr("dtype");
    py::object top = column_dtype.attr("max");
    py::object in_range = py::none();
    if (py::int_(fed.attr("max")) > py::int_(top))
        in_range = tf.less_equal(values, tf.constant(top, py::arg("dtype") = fed));
    return {tf.cast(values, column_dtype), in_range};
}

// Integer categories must lie in the range of the table's dtype, which the
// conversion to a tensor does not check for int32: it wraps them, and a
// category that wrapped matches no value of the column.  (A UInt32 column's
// meta records the type INTEGER, whose dtype is int32.)
void check_integer_range(py::handle self, py::handle column_dtype) {
    if (!truthy(column_dtype.attr("is_integer"))) return;
    py::int_ lowest(column_dtype.attr("min")), highest(column_dtype.attr("max"));
    for (py::handle category : self.attr("categories")) {
        if (!PyIndex_Check(category.ptr())) continue;  // left for the conversion to refuse
        py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(category.ptr()));
        if (!value) throw py::error_already_set();
        if (value < lowest || value > highest)
            br::raise_value_error("Category " + br::repr(category) + " of column " + br::repr(self.attr("_col")) +
                                  " lies outside the range of " + br::str(column_dtype.attr("name")) +
                                  ", the dtype of the column's type.");
    }
}

py::object build(const br::Args &a) {
    py::handle self = a[0];
    const auto &tf = encoding::tf();
    encoding::EagerScope eager;  // the table lives outside any function being traced
    py::object column_dtype = encoding::layer_dtype(self);
    check_integer_range(self, column_dtype);
    py::object categories = tf.convert_to_tensor(self.attr("categories"), py::arg("dtype") = column_dtype);
    py::object idx_dtype = index_dtype(column_dtype);
    py::object indices = tf.range(1, py::len(self.attr("categories")) + 1, py::arg("dtype") = idx_dtype);
    py::object defaults = self.attr("_default_values_per_dtype");
    std::string col = py::str(encoding::graph_name(self.attr("_col")));
    py::object table;
    if (truthy(self.attr("inverse"))) {
        py::object values = table_form(categories, column_dtype, false);
        py::object initializer = tf.KeyValueTensorInitializer(indices, values);
        table = tf.StaticHashTable(py::arg("name") = "inverse_categorical_lookup" + col,
                                   py::arg("initializer") = initializer,
                                   py::arg("default_value") = defaults[values.attr("dtype")]);
    } else {
        py::object keys = table_form(categories, column_dtype, true);
        py::object initializer = tf.KeyValueTensorInitializer(keys, indices);
        table = tf.StaticHashTable(py::arg("name") = "categorical_lookup" + col, py::arg("initializer") = initializer,
                                   py::arg("default_value") = defaults[indices.attr("dtype")]);
    }
    set_plain(self, "table", table);
    return py::none();
}

void check_fitted(py::handle self) {
    if (br::assertions_enabled() && self.attr("table").is_none())
        br::raise_assertion(br::str(py::type::handle_of(self)) + " object is being called but has not yet been fit.");
}

py::object call(const br::Args &a) {
    py::handle self = a[0], xs = a[1];
    const auto &tf = encoding::tf();
    check_fitted(self);
    py::object col = self.attr("_col");
    py::object table = self.attr("table");
    py::object values = xs[col];
    py::object column_dtype = encoding::layer_dtype(self);
    if (truthy(self.attr("inverse"))) {
        py::object found = table.attr("lookup")(values);
        xs[col] = column_dtype.equal(tf.boolean) ? tf.cast(found, tf.boolean) : found;
        return py::reinterpret_borrow<py::object>(xs);
    }
    py::object none_index = tf.constant(0, py::arg("dtype") = index_dtype(column_dtype));
    py::object ids;
    if (fed_unsigned(values, column_dtype)) {
        UnsignedKeys fed = unsigned_keys(values, column_dtype);
        ids = table.attr("lookup")(fed.keys);
        if (!fed.in_range.is_none()) ids = tf.where(fed.in_range, ids, none_index);
    } else {
        ids = table.attr("lookup")(table_form(values, column_dtype, true));
    }
    py::object missing_value_col = self.attr("missing_value_col");
    if (truthy(missing_value_col))
        ids = tf.where(tf.greater(xs[missing_value_col], py::int_(0)), none_index, ids);
    xs[col] = tf.one_hot(ids, py::arg("depth") = py::len(self.attr("categories")) + 1, py::arg("axis") = 1);
    return py::reinterpret_borrow<py::object>(xs);
}

py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::object d = br::super_attr(I->cls, self, "get_config")();
    d[py::str("categories")] = encoding::new_list(self.attr("categories"));
    d[py::str("missing_value_col")] = self.attr("missing_value_col");
    return d;
}

// Rebuilds without testing the config's "__class__".
py::object from_dict(const br::Args &a) {
    py::handle cls = a[0], d = a[1], inverse = a[2];
    py::object col = d[py::str("col")];
    py::object dtype = d[py::str("dtype")];
    py::object categories = d[py::str("categories")];
    py::object missing_value_col = d[py::str("missing_value_col")];
    return cls(py::arg("col") = col, py::arg("dtype") = dtype, py::arg("categories") = categories,
               py::arg("inverse") = inverse, py::arg("missing_value_col") = missing_value_col);
}

// The transformer's dtype for a meta's observed type: the dtype its column
// reaches the transformers in.  Text, booleans and 32- and 64-bit integers as
// they are, floats and datetimes (seconds since the epoch) in float64.  A
// missing-value indicator (observed as boolean) holds int32 codes.  (A
// nullable unsigned column, typed INTEGER or LONG, is fed unsigned: `call`
// reads it in the signed dtype, see `unsigned_keys`.)
py::object key_dtype_of(py::handle meta) {
    const auto &tf = encoding::tf();
    if (py::isinstance(meta, I->MissingValueMeta)) return tf.int32;
    py::object observed = meta.attr("observed_dtype");
    py::object dtype = I->fieldkind_to_tf_type_map[observed];
    if (truthy(tf.as_dtype(dtype).attr("is_floating"))) return tf.float64;
    if (dtype.equal(tf.string) || dtype.equal(tf.boolean) || dtype.equal(tf.int32) || dtype.equal(tf.int64))
        return dtype;
    return tf.int32;
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], inverse = a[2];
    py::object col = meta.attr("name");
    py::object gap = meta.attr("gapprofile");
    py::object missing_value_col = truthy(gap) ? py::object(gap.attr("name")) : py::object(py::none());
    py::object categories = meta.attr("categories");
    py::object dtype = key_dtype_of(meta);
    return cls(py::arg("col") = col, py::arg("dtype") = dtype, py::arg("categories") = categories,
               py::arg("inverse") = inverse, py::arg("missing_value_col") = missing_value_col);
}

}  // namespace

VANTOREL_MODULE(classencoder, m) {
    br::Module mod(m);
    I = new Imports;
    const auto &tf = encoding::tf();
    I->Transformer = py::module_::import("vantorel3.transformer.transformer").attr("Transformer");
    I->CategoricalMeta = py::module_::import("vantorel3.meta.metas.labelprofile").attr("CategoricalMeta");
    I->MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    py::module_ fieldkind = py::module_::import("vantorel3.fieldkind");
    I->fieldkind_to_tf_type_map = fieldkind.attr("fieldkind_to_tf_type_map");
    I->ColumnType = fieldkind.attr("ColumnType");
    m.attr("tf") = tf.tf;
    m.attr("fieldkind_to_tf_type_map") = I->fieldkind_to_tf_type_map;
    m.attr("CategoricalMeta") = I->CategoricalMeta;
    m.attr("MissingValueMeta") = I->MissingValueMeta;
    m.attr("Transformer") = I->Transformer;

    py::dict defaults;
    defaults[tf.string] = py::str("\xef\xbf\xbd");  // U+FFFD, the replacement character
    defaults[tf.int32] = py::int_(0);
    defaults[tf.int64] = py::int_(0);
    defaults[tf.float64] = py::float_(0.0);
    defaults[tf.boolean] = py::bool_(false);

    br::ClassBuilder b(mod, "CategoricalTransformer", py::make_tuple(I->Transformer));
    b.doc("Transformer of a categorical column: a one-hot through a static hash table of its categories, and\n"
          "sampled indices back to categories.");
    b.attr("_default_values_per_dtype", defaults);
    b.method("__init__",
             {"self", br::arg("col").is(&PyUnicode_Type), "inverse", "categories", "dtype",
              br::arg("missing_value_col").is_optional(&PyUnicode_Type).def_none()},
             init);
    b.method("build", {"self", "input_shape"}, build, "Creates the lookup table of the transformer's direction.");
    b.property("columns", names, nullptr, "The column, alone.");
    b.property("features", names, nullptr, "The column, alone.");
    b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Forward: the column's one-hot (slot 0: other values and missing rows); inverse: indices to\n"
             "categories.  Updates the dictionary and returns it.");
    b.method("get_config", {"self"}, get_config);
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), "inverse"}, from_dict,
                  "Builds a categorical transformer from its config and a direction.");
    b.classmethod("from_meta", {"cls", "meta", "inverse"}, from_meta,
                  "Builds a categorical transformer from a CategoricalMeta or MissingValueMeta and a direction.");
    I->cls = b.build();
}
