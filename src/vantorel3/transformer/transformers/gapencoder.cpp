// MissingValueTransformer: fills the rows of a numeric column that its
// missing-value indicator marks (code above 0) with fresh draws from a
// distribution, in feature space.  The inverse does nothing: the data
// interface puts missing values back from the indicator codes.
#include "vantorel3/transformer/_shared/encoding.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using br::truthy;

namespace {

// Handles filled once when the module loads and also exported on the module; cls serves the super
// call and from_dict.
struct Imports {
    py::object Transformer, Meta, MissingValueMeta;
    py::object cls;  // MissingValueTransformer, once built
};
Imports *I = nullptr;

// Arguments come in registered order: self, col, missing_value_col, dtype, inverse,
// sub_transformers, sampling_distribution. The distribution and the indicator name live in
// underscored attributes, which the read-only properties expose. col is stored as well because
// call reads self.col, while names reads _col.
py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], missing_value_col = a[2], dtype = a[3], inverse = a[4],
               sub_transformers = a[5], sampling_distribution = a[6];
    set_plain(self, "_sampling_distribution", sampling_distribution);
    set_plain(self, "_missing_value_col", missing_value_col);
    set_plain(self, "col", col);
    br::super_attr(I->cls, self, "__init__")(py::arg("col") = col, py::arg("dtype") = dtype,
                                             py::arg("inverse") = inverse,
                                             py::arg("sub_transformers") = sub_transformers);
    return py::none();
}

// Two names are listed here, the imputed column first and its indicator second, where the other
// transformers list only their column.
py::object names(const br::Args &a) {
    py::list out;
    out.append(a[0].attr("_col"));
    out.append(a[0].attr("_missing_value_col"));
    return out;
}

py::object call(const br::Args &a) {
    py::handle self = a[0], xs = a[1];
    // Inverse returns the dictionary untouched, the indicator column included.
    if (truthy(self.attr("inverse"))) return py::reinterpret_borrow<py::object>(xs);
    const auto &tf = encoding::tf();
    py::object col = self.attr("col");
    py::object data = xs[col];
    py::object missing_value_reprs = xs[self.attr("missing_value_col")];
    // Any code above 0 marks a row as missing, not only the code 1.
    py::object mask = tf.greater(missing_value_reprs, py::int_(0));
    py::object positions = tf.where(mask);  // [missing rows, 1]
    py::object sample_shape;
    // For example, indicator [0, 2, 0, 1] gives positions [[1], [3]]. For rank-1 data the sample
    // shape is then [2], and the two draws land on rows 1 and 3.
    if (py::int_(1).equal(data.attr("shape").attr("rank"))) {
        // One value per missing row: the row count is the positions' length.
        sample_shape = tf.shape(positions)[py::slice(py::none(), py::int_(1), py::none())];
    } else {
        // For higher-rank data the sample takes the shape of the missing rows themselves, so each
        // element gets its own draw. Two missing rows of width 3 give a [2, 3] sample.
        py::object rows = positions[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))];
        sample_shape = tf.shape(tf.gather(data, rows));
    }
    py::object sampled_values = self.attr("sampling_distribution").attr("sample")(py::arg("sample_shape") = sample_shape);
    // Draws are cast to the column's dtype because the scatter needs updates and data of one
    // dtype. With no missing row the sample has 0 rows and the data comes back unchanged.
    sampled_values = tf.cast(sampled_values, data.attr("dtype"));
    py::object imputed_data = tf.tensor_scatter_nd_update(data, positions, sampled_values);
    xs[col] = imputed_data;
    return py::reinterpret_borrow<py::object>(xs);
}

// The distribution goes into the config under the key from_dict passes back to the constructor.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::object d = br::super_attr(I->cls, self, "get_config")();
    d[py::str("missing_value_col")] = self.attr("missing_value_col");
    d[py::str("sampling_distribution")] = self.attr("sampling_distribution");
    return d;
}

// Arguments are cls, meta, inverse and the distribution, which defaults to from_meta's shared
// normal. A gapprofile that is None or not a MissingValueMeta raises AttributeError naming the
// column, because without an indicator there are no rows to impute.
py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], inverse = a[2], sampling_distribution = a[3];
    py::object name = meta.attr("name");
    py::object dtype = encoding::tensor_dtype_of(meta);
    py::object gap = meta.attr("gapprofile");
    if (gap.is_none() || !py::isinstance(gap, I->MissingValueMeta)) {
        PyErr_SetObject(PyExc_AttributeError,
                        (py::str("No valid missing value meta found for column ") + py::str(name)).ptr());
        throw py::error_already_set();
    }
    return cls(py::arg("col") = name, py::arg("missing_value_col") = gap.attr("name"), py::arg("inverse") = inverse,
               py::arg("dtype") = dtype, py::arg("sampling_distribution") = sampling_distribution);
}

// The config's tag is checked first. The result is always a MissingValueTransformer, with its
// sub-transformers rebuilt in the same direction, and a missing key raises KeyError.
py::object from_dict(const br::Args &a) {
    py::handle cls = a[0], d = a[1], inverse = a[2];
    encoding::check_config_tag(d, cls);
    py::object subs = encoding::rebuild_sub_transformers(cls, d, inverse);
    py::object col = d[py::str("col")];
    py::object missing_value_col = d[py::str("missing_value_col")];
    py::object dtype = d[py::str("dtype")];
    py::object sampling_distribution = d[py::str("sampling_distribution")];
    return I->cls(py::arg("col") = col, py::arg("missing_value_col") = missing_value_col, py::arg("inverse") = inverse,
                  py::arg("dtype") = dtype, py::arg("sub_transformers") = subs,
                  py::arg("sampling_distribution") = sampling_distribution);
}

}  // namespace

VANTOREL_MODULE(gapencoder, m) {
    br::Module mod(m);
    I = new Imports;
    const auto &tf = encoding::tf();
    I->Transformer = py::module_::import("vantorel3.transformer.transformer").attr("Transformer");
    I->Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    I->MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    m.attr("tf") = tf.tf;
    m.attr("Transformer") = I->Transformer;
    m.attr("Meta") = I->Meta;
    m.attr("MissingValueMeta") = I->MissingValueMeta;

    // The two shared standard normals: one for the constructor, one for
    // from_meta.  Every transformer made without a distribution holds its
    // entry point's object.
    auto standard_normal = [&]() { return tf.Normal(py::arg("loc") = 0.0, py::arg("scale") = 1.0); };
    py::object init_default = standard_normal();
    py::object from_meta_default = standard_normal();

    br::ClassBuilder b(mod, "MissingValueTransformer", py::make_tuple(I->Transformer));
    b.doc("Imputes the missing values of a numeric column in feature space with draws from a distribution\n"
          "(forward); passes its input through unchanged (inverse).");
    // col and missing_value_col must both be str, and inverse defaults to the forward direction.
    b.method("__init__",
             {"self", br::arg("col").is(&PyUnicode_Type), br::arg("missing_value_col").is(&PyUnicode_Type), "dtype",
              br::arg("inverse").def(py::bool_(false)), br::arg("sub_transformers").def_none(),
              br::arg("sampling_distribution").def(init_default)},
             init);
    // The property is read-only, so the distribution can only be set through the constructor.
    b.property(
        "sampling_distribution", [](const br::Args &a) -> py::object { return a[0].attr("_sampling_distribution"); },
        nullptr, "The distribution imputed values are drawn from.");
    b.property(
        "missing_value_col", [](const br::Args &a) -> py::object { return a[0].attr("_missing_value_col"); },
        nullptr, "The name of the missing-value indicator column.");
    b.property("columns", names, nullptr, "The column, then its indicator column.");
    b.property("features", names, nullptr, "The column, then its indicator column.");
    b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Forward: draws a value for every row whose indicator code is above 0; inverse: returns its input.");
    b.method("get_config", {"self"}, get_config);
    b.classmethod("from_meta",
                  {"cls", "meta", "inverse", br::arg("sampling_distribution").def(from_meta_default)}, from_meta,
                  "Builds a missing-value transformer from a meta with a missing-value meta.");
    // Unlike from_meta, from_dict needs no direction and defaults to forward.
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), br::arg("inverse").def(py::bool_(false))},
                  from_dict, "Builds a missing-value transformer from its config and a direction.");
    I->cls = b.build();
}
