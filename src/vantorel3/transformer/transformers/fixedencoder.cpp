// ConstantTransformer: the transformer of a column with a single value.
// Forward it puts a zero feature in the column's place; inverse it rebuilds
// the column from the stored value, one row per row of the batch.
#include "vantorel3/transformer/_shared/encoding.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;

namespace {

// Handles filled once when the module loads; the methods use cls for their super calls and to
// build instances.
struct Imports {
    py::object Transformer;
    py::object cls;  // ConstantTransformer, once built
};
Imports *I = nullptr;

// Arguments come in the order `__init__` is registered below: self, col, inverse, dtype, constant,
// sub_transformers. default_value is a Python float, so the forward output is float32 whatever the
// column's dtype.
py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], inverse = a[2], dtype = a[3], constant = a[4], sub_transformers = a[5];
    br::super_attr(I->cls, self, "__init__")(py::arg("col") = col, py::arg("inverse") = inverse,
                                             py::arg("dtype") = dtype, py::arg("sub_transformers") = sub_transformers);
    set_plain(self, "default_value", py::float_(0.0));
    set_plain(self, "constant", constant);
    return py::none();
}

py::object names(const br::Args &a) { return encoding::own_column(a[0]); }

// The number of rows of a tensor, as a (possibly symbolic) scalar.
py::object row_count(py::handle tensor) { return encoding::tf().shape(tensor)[py::int_(0)]; }

// Forward, a batch of n rows becomes n zeros. For n = 4 the column is [0., 0., 0., 0.], a rank-1
// tensor whatever shape the input had.
py::object call(const br::Args &a) {
    py::handle self = a[0], xs = a[1];
    const auto &tf = encoding::tf();
    py::object col = self.attr("_col");
    if (!br::truthy(self.attr("inverse"))) {
        py::object n = row_count(xs[col]);
        xs[col] = tf.repeat(self.attr("default_value"), n);
        return py::reinterpret_borrow<py::object>(xs);
    }
    // The model produces nothing for a constant column: the row count comes
    // from the first other tensor, whatever it is (an entry of the column's
    // own name is replaced, whatever its former length).
    PyObject *key = nullptr, *entry = nullptr, *first = nullptr;
    Py_ssize_t pos = 0;
    // The walk follows the dictionary's insertion order and stops at the first key that compares
    // unequal to the column name. A comparison that raises is passed on as a Python error.
    while (!first && PyDict_Next(xs.ptr(), &pos, &key, &entry)) {
        int same = PyObject_RichCompareBool(key, col.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) first = entry;
    }
    // If the dictionary is empty or holds only the column itself, there is no row count, so an
    // IndexError is raised.
    if (!first) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    py::object n = row_count(first);
    // The stored constant is converted to the layer's dtype and filled once per row. For a first
    // tensor of 5 rows and constant 7, the column becomes [7, 7, 7, 7, 7].
    py::object value = tf.constant(self.attr("constant"), py::arg("dtype") = encoding::layer_dtype(self));
    xs[col] = tf.fill(py::make_tuple(n), value);
    return py::reinterpret_borrow<py::object>(xs);
}

// Adds the constant under the key from_dict reads back.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::object d = br::super_attr(I->cls, self, "get_config")();
    d[py::str("constant")] = self.attr("constant");
    return d;
}

// The config's tag is checked before any key is read, and sub-transformers are rebuilt in the same
// direction. A missing key raises KeyError.
py::object from_dict(const br::Args &a) {
    py::handle cls = a[0], d = a[1], inverse = a[2];
    encoding::check_config_tag(d, cls);
    py::object subs = encoding::rebuild_sub_transformers(cls, d, inverse);
    py::object constant = d[py::str("constant")];
    py::object col = d[py::str("col")];
    py::object dtype = d[py::str("dtype")];
    return I->cls(py::arg("col") = col, py::arg("dtype") = dtype, py::arg("inverse") = inverse,
                  py::arg("constant") = constant, py::arg("sub_transformers") = subs);
}

// The constant is the first of the meta's categories, so an empty list raises here. The result is
// always a ConstantTransformer, whatever class the call is made on, and it has no
// sub-transformers.
py::object from_meta(const br::Args &a) {
    py::handle meta = a[1], inverse = a[2];
    py::object dtype = encoding::tensor_dtype_of(meta);
    py::object constant = meta.attr("categories")[py::int_(0)];
    return I->cls(py::arg("col") = meta.attr("name"), py::arg("dtype") = dtype, py::arg("inverse") = inverse,
                  py::arg("constant") = constant);
}

}  // namespace

VANTOREL_MODULE(fixedencoder, m) {
    br::Module mod(m);
    I = new Imports;
    I->Transformer = py::module_::import("vantorel3.transformer.transformer").attr("Transformer");
    encoding::tf();
    m.attr("Transformer") = I->Transformer;

    br::ClassBuilder b(mod, "ConstantTransformer", py::make_tuple(I->Transformer));
    b.doc("Transformer of a column holding a single value: a zero feature forward, the value again inverse.");
    b.method("__init__",
             {"self", br::arg("col").is(&PyUnicode_Type), "inverse", "dtype", "constant",
              br::arg("sub_transformers").def_none()},
             init);
    b.property("columns", names, nullptr, "The column, alone.");
    b.property("features", names, nullptr, "The column, alone.");
    b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Forward: a float32 zero for every row; inverse: the constant for every row of the first tensor.");
    b.method("get_config", {"self"}, get_config);
    // from_dict defaults to the forward direction, while from_meta needs the direction given.
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), br::arg("inverse").def(py::bool_(false))},
                  from_dict, "Builds a constant transformer from its config and a direction.");
    b.classmethod("from_meta", {"cls", "meta", "inverse"}, from_meta,
                  "Builds a constant transformer from a ConstantMeta and a direction.");
    I->cls = b.build();
}
