// BooleanTransformer: a boolean column as a three-slot one-hot (missing,
// False, True) and sampled slot indices back to booleans.
#include "vantorel3/transformer/_shared/encoding.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using br::truthy;

namespace {

// Handles filled once when the module loads; the methods use cls for their super calls and to
// build instances.
struct Imports {
    py::object Transformer, BooleanMeta;
    py::object cls;  // BooleanTransformer, once built
};
Imports *I = nullptr;

// Arguments come in registered order: self, col, inverse, dtype, sub_transformers,
// missing_value_col. The base constructor runs first. The indicator name is then stored as a plain
// attribute, which is None when the column has no indicator.
py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], inverse = a[2], dtype = a[3], sub_transformers = a[4],
               missing_value_col = a[5];
    br::super_attr(I->cls, self, "__init__")(py::arg("col") = col, py::arg("dtype") = dtype,
                                             py::arg("inverse") = inverse,
                                             py::arg("sub_transformers") = sub_transformers);
    set_plain(self, "missing_value_col", missing_value_col);
    return py::none();
}

py::object names(const br::Args &a) { return encoding::own_column(a[0]); }

py::object call(const br::Args &a) {
    py::handle self = a[0], xs = a[1];
    const auto &tf = encoding::tf();
    py::object col = self.attr("_col");
    py::object values = xs[col];
    // Slot 0 is the missing slot, and it comes back as True rather than as a missing value.
    if (truthy(self.attr("inverse"))) {
        // Slot 1 is False, slot 2 True; any other slot casts to True.
        xs[col] = tf.cast(values - py::int_(1), tf.boolean);
        return py::reinterpret_borrow<py::object>(xs);
    }
    // False becomes slot 1 and True slot 2, which keeps slot 0 free for missing rows.
    py::object ids = tf.cast(values, tf.int32) + py::int_(1);
    py::object missing_value_col = self.attr("missing_value_col");
    // Rows whose indicator code is above 0 go to slot 0 whatever their value. For values [True,
    // False] with only the second row marked, ids are [2, 0] and the one-hot rows are [0, 0, 1]
    // and [1, 0, 0].
    if (truthy(missing_value_col)) ids = tf.where(tf.greater(xs[missing_value_col], py::int_(0)), py::int_(0), ids);
    xs[col] = tf.one_hot(ids, py::arg("depth") = 3, py::arg("axis") = 1);
    return py::reinterpret_borrow<py::object>(xs);
}

// Adds the indicator name under the key from_dict reads back, so a round trip keeps the
// missing-row handling.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::object d = br::super_attr(I->cls, self, "get_config")();
    d[py::str("missing_value_col")] = self.attr("missing_value_col");
    return d;
}

// The config's tag is checked before any key is read, and sub-transformers are rebuilt in the same
// direction. A missing key raises KeyError.
py::object from_dict(const br::Args &a) {
    py::handle cls = a[0], d = a[1], inverse = a[2];
    encoding::check_config_tag(d, cls);
    py::object subs = encoding::rebuild_sub_transformers(cls, d, inverse);
    py::object col = d[py::str("col")];
    py::object dtype = d[py::str("dtype")];
    py::object missing_value_col = d[py::str("missing_value_col")];
    return I->cls(py::arg("col") = col, py::arg("dtype") = dtype, py::arg("inverse") = inverse,
                  py::arg("sub_transformers") = subs, py::arg("missing_value_col") = missing_value_col);
}

// A falsy gapprofile leaves the transformer without an indicator column, so forward no row is sent
// to slot 0.
py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], inverse = a[2];
    py::object name = meta.attr("name");
    py::object dtype = encoding::tensor_dtype_of(meta);
    py::object gap = meta.attr("gapprofile");
    py::object missing_value_col = truthy(gap) ? py::object(gap.attr("name")) : py::object(py::none());
    return cls(py::arg("col") = name, py::arg("dtype") = dtype, py::arg("inverse") = inverse,
               py::arg("missing_value_col") = missing_value_col);
}

}  // namespace

VANTOREL_MODULE(flagencoder, m) {
    br::Module mod(m);
    I = new Imports;
    I->Transformer = py::module_::import("vantorel3.transformer.transformer").attr("Transformer");
    I->BooleanMeta = py::module_::import("vantorel3.meta.metas.flagprofile").attr("BooleanMeta");
    encoding::tf();
    m.attr("Transformer") = I->Transformer;
    m.attr("BooleanMeta") = I->BooleanMeta;

    // The base is Transformer subscripted with BooleanMeta, not Transformer itself.
    br::ClassBuilder b(mod, "BooleanTransformer", py::make_tuple(I->Transformer[I->BooleanMeta]));
    b.doc("Transformer of a boolean column: a one-hot of three slots (missing, False, True) and back.");
    b.method("__init__",
             {"self", br::arg("col").is(&PyUnicode_Type), "inverse", "dtype", br::arg("sub_transformers").def_none(),
              br::arg("missing_value_col").is_optional(&PyUnicode_Type).def_none()},
             init);
    b.property("columns", names, nullptr, "The column, alone.");
    b.property("features", names, nullptr, "The column, alone.");
    b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Forward: the column's one-hot (missing rows in slot 0); inverse: slot indices to booleans.");
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), "inverse"}, from_dict,
                  "Builds a boolean transformer from its config and a direction.");
    b.method("get_config", {"self"}, get_config);
    b.classmethod("from_meta", {"cls", "meta", "inverse"}, from_meta,
                  "Builds a boolean transformer from a BooleanMeta and a direction.");
    I->cls = b.build();
}
