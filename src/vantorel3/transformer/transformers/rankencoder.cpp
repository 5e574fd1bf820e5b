// QuantileTransformer: maps a numeric column through its quantiles to a
// standard normal (or uniform) feature, and such a feature back to the
// column's values.  The map is piecewise linear between the quantiles and
// their reference probabilities, averaged with its mirror image so that a
// value sitting on tied quantiles lands in the middle of the tie.
#include "vantorel3/transformer/_shared/encoding.hpp"
#include "vantorel3/transformer/_shared/quantilemap.hpp"

#include <cmath>

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using br::truthy;

namespace {

struct Imports {
    py::object Transformer, AffineMeta, fieldkind_to_tf_type_map, math;
    py::object cls;  // QuantileTransformer, once built
};
Imports *I = nullptr;

const char *kNotRecognised = " not recognised. Only uniform and normal distributions are currently implemented.";

// ------------------------------------------------------------ tensor helpers

py::object round_and_cast(py::handle x, py::handle dtype) {
    const auto &tf = encoding::tf();
    py::object target = tf.as_dtype(dtype);
    py::object value = py::reinterpret_borrow<py::object>(x);
    if (!truthy(target.attr("is_integer"))) return tf.cast(value, target);
    // Half to even; values beyond the integer range saturate at its ends.
    return encoding::saturating_cast(tf.round(value), target);
}

// One-dimensional piecewise-linear interpolation of x over the ascending
// points xp with values yp, in float64.  At or below xp[0] it gives yp[0];
// in (xp[k-1], xp[k]] the line through points k-1 and k.
py::object interp_1d_tf(py::handle x, py::handle xp, py::handle yp_in) {
    const auto &tf = encoding::tf();
    py::object yp = tf.cast(yp_in, tf.float64);
    py::object last = py::object(tf.shape(xp)[py::int_(0)]) - py::int_(1);
    py::object upper_idx = tf.minimum(tf.searchsorted(xp, tf.cast(x, xp.attr("dtype")), py::arg("side") = "left"), last);
    py::object lower_idx = tf.maximum(upper_idx - py::int_(1), tf.constant(0, py::arg("dtype") = tf.int32));
    py::object lower_xs = tf.cast(tf.gather(xp, lower_idx), tf.float64);
    py::object upper_xs = tf.cast(tf.gather(xp, upper_idx), tf.float64);
    py::object lower_ys = tf.gather(yp, lower_idx);
    py::object upper_ys = tf.gather(yp, upper_idx);
    py::object grads = tf.where(tf.equal(upper_xs, lower_xs), tf.constant(0.0, py::arg("dtype") = tf.float64),
                                (upper_ys - lower_ys) / (upper_xs - lower_xs));
    py::object intercepts = upper_ys - grads * upper_xs;
    return grads * tf.cast(x, tf.float64) + intercepts;
}

// The per-segment slopes and intercepts of interp_1d_tf over (xp, yp):
// entry u holds what it computes for an element whose upper index is u, by
// the same float64 operations.  With them worked out once, at construction,
// interpolating a batch is a search, two gathers, a multiply and an add, and
// the results are bit for bit those of interp_1d_tf.
py::tuple segment_slopes(py::handle xp, py::handle yp_in) {
    const auto &tf = encoding::tf();
    py::object yp = tf.cast(yp_in, tf.float64);
    py::object upper_idx = tf.range(py::len(xp), py::arg("dtype") = tf.int32);
    py::object lower_idx = tf.maximum(upper_idx - py::int_(1), tf.constant(0, py::arg("dtype") = tf.int32));
    py::object lower_xs = tf.cast(tf.gather(xp, lower_idx), tf.float64);
    py::object upper_xs = tf.cast(tf.gather(xp, upper_idx), tf.float64);
    py::object lower_ys = tf.gather(yp, lower_idx);
    py::object upper_ys = tf.gather(yp, upper_idx);
    py::object grads = tf.where(tf.equal(upper_xs, lower_xs), tf.constant(0.0, py::arg("dtype") = tf.float64),
                                (upper_ys - lower_ys) / (upper_xs - lower_xs));
    py::object intercepts = upper_ys - grads * upper_xs;
    return py::make_tuple(grads, intercepts);
}

// What one batch needs besides its values, computed at construction:
//   forward: the quantiles as the one row searchsorted's kernel searches,
//     then the points and segment table of the forward map (quantilemap.hpp),
//     and n;
//   inverse: the references as a row, the slopes and intercepts, and n.
py::tuple mapping_tables(py::handle quantiles, py::handle references, bool inverse) {
    const auto &tf = encoding::tf();
    encoding::EagerScope eager;
    const long long n = py::len(quantiles);
    auto row = [&](py::handle v) { return tf.reshape(v, py::make_tuple(1, n)); };
    if (inverse) {
        py::tuple slopes = segment_slopes(references, quantiles);
        return py::make_tuple(row(references), slopes[0], slopes[1], py::int_(n));
    }
    py::object axis = py::make_tuple(0);
    py::tuple slopes = segment_slopes(quantiles, references);
    py::tuple mirrored = segment_slopes(-tf.reverse(quantiles, axis), -tf.reverse(references, axis));
    py::tuple map = encoding::forward_segments(quantiles, slopes[0], slopes[1], mirrored[0], mirrored[1]);
    return py::make_tuple(row(quantiles), map[0], map[1], py::int_(n));
}

// searchsorted(points, x, side="left") for a one-dimensional x, on the
// points as one row (the kernel itself, without searchsorted's reshaping of
// arbitrary ranks).
py::object lower_bound(py::handle row, py::handle x) {
    const auto &tf = encoding::tf();
    py::object values = tf.reshape(tf.cast(x, row.attr("dtype")), py::make_tuple(1, -1));
    py::object found =
        tf.LowerBound(py::arg("sorted_inputs") = row, py::arg("values") = values, py::arg("out_type") = tf.int32);
    return tf.reshape(found, py::make_tuple(-1));
}

// ------------------------------------------------------------- construction

py::object value_table(py::handle self);

// A quantile or reference array as a tensor: transposed, axes of length 1
// dropped, dtype kept.
py::object as_vector(py::handle array) {
    const auto &tf = encoding::tf();
    return tf.convert_to_tensor(tf.np_squeeze(array.attr("transpose")()));
}

py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], inverse = a[2], quantiles_in = a[3], references_in = a[4], dtype = a[5],
               output_distribution = a[6], sub_transformers = a[7];
    const auto &tf = encoding::tf();
    br::super_attr(I->cls, self, "__init__")(py::arg("col") = col, py::arg("dtype") = dtype,
                                             py::arg("inverse") = inverse,
                                             py::arg("sub_transformers") = sub_transformers);
    py::object quantiles = as_vector(quantiles_in);
    set_plain(self, "quantiles", quantiles);
    py::object references = as_vector(references_in);
    set_plain(self, "references", references);
    py::object column_dtype = encoding::layer_dtype(self);
    if (!truthy(column_dtype.attr("is_integer"))) {
        // The quantiles of an integer column may fall between integers and
        // its references lie in [0, 1]: only other columns cast them.
        quantiles = round_and_cast(quantiles, column_dtype);
        set_plain(self, "quantiles", quantiles);
        references = round_and_cast(references, column_dtype);
        set_plain(self, "references", references);
    }
    if (!output_distribution.equal(py::str("normal")) && !output_distribution.equal(py::str("uniform"))) {
        PyErr_SetObject(PyExc_NotImplementedError, (py::str(output_distribution) + py::str(kNotRecognised)).ptr());
        throw py::error_already_set();
    }
    set_plain(self, "_output_distribution", output_distribution);

    py::object bounds_dtype = truthy(inverse) ? references.attr("dtype") : quantiles.attr("dtype");
    py::object threshold = truthy(bounds_dtype.attr("is_integer"))
                               ? tf.constant(0, py::arg("dtype") = bounds_dtype)
                               : tf.constant(1e-6, py::arg("dtype") = bounds_dtype);
    set_plain(self, "bounds_threshold", threshold);

    py::object engine = self.attr("_engine_dtype");
    if (output_distribution.equal(py::str("normal"))) {
        py::object distribution = tf.Normal(py::arg("loc") = tf.constant(0, py::arg("dtype") = engine),
                                            py::arg("scale") = tf.constant(1, py::arg("dtype") = engine));
        set_plain(self, "distribution", distribution);
        set_plain(self, "output_clip_min",
                  tf.convert_to_tensor(distribution.attr("quantile")(1e-6), py::arg("dtype") = engine));
        set_plain(self, "output_clip_max",
                  tf.convert_to_tensor(distribution.attr("quantile")(0.999999), py::arg("dtype") = engine));
    } else {
        set_plain(self, "distribution", tf.Uniform(0, 1));
        set_plain(self, "output_clip_min", py::none());
        set_plain(self, "output_clip_max", py::none());
    }

    // A single quantile has no range to map: the ends read below would not
    // exist.
    py::object ends = truthy(self.attr("inverse")) ? references : quantiles;
    py::object shape = ends.attr("shape");
    if (py::len(shape) != 1 || shape[py::int_(0)].cast<long long>() < 2) {
        br::raise_value_error("QuantileTransformer of column " + br::str(col) +
                              " needs at least two quantiles, got " +
                              std::to_string(py::len(shape) == 0 ? 1 : shape[py::int_(0)].cast<long long>()) + ".");
    }
    if (!truthy(self.attr("inverse"))) {
        set_plain(self, "domain_min", py::object(quantiles[py::int_(0)]) + threshold);
        set_plain(self, "domain_max", py::object(quantiles[py::int_(-1)]) - threshold);
        set_plain(self, "_ends", py::make_tuple(references[py::int_(0)], references[py::int_(-1)]));
    } else {
        set_plain(self, "image_min", py::object(references[py::int_(0)]) + threshold);
        set_plain(self, "image_max", py::object(references[py::int_(-1)]) - threshold);
        set_plain(self, "_ends", py::make_tuple(quantiles[py::int_(0)], quantiles[py::int_(-1)]));
    }
    set_plain(self, "_tables", mapping_tables(quantiles, references, truthy(self.attr("inverse"))));
    set_plain(self, "_value_table", truthy(self.attr("inverse")) ? py::object(py::none()) : value_table(self));
    return py::none();
}

py::object names(const br::Args &a) { return encoding::own_column(a[0]); }

// ------------------------------------------------------------------ mapping

// Forward: probabilities of values, the mean of the map and of its mirror
// image (so a value on tied quantiles gets the middle of the tie), one
// search and one table lookup (quantilemap.hpp); inverse: values of
// probabilities, rounded half to even for integer quantiles.
py::object interpolate(py::handle self, py::handle x) {
    const auto &tf = encoding::tf();
    py::tuple t = self.attr("_tables");
    if (truthy(self.attr("inverse"))) {
        py::object x64 = tf.cast(x, tf.float64);
        py::object n = t[3];
        py::object upper_idx = tf.minimum(lower_bound(t[0], x), n - py::int_(1));
        py::object interpolated = tf.gather(t[1], upper_idx) * x64 + tf.gather(t[2], upper_idx);
        return round_and_cast(interpolated, self.attr("quantiles").attr("dtype"));
    }
    // One row of values, searched in the quantiles' dtype.
    py::object row = tf.reshape(x, py::make_tuple(1, -1));
    py::object interpolated = encoding::forward_interpolation(
        tf.cast(row, self.attr("quantiles").attr("dtype")), tf.cast(row, tf.float64), t[0], t[1], t[2], py::none());
    return tf.cast(tf.reshape(interpolated, py::make_tuple(-1)), self.attr("references").attr("dtype"));
}

py::object unclip(py::handle self, py::handle x, py::handle lower_mask, py::handle upper_mask) {
    const auto &tf = encoding::tf();
    py::tuple ends = self.attr("_ends");
    py::object x_lower = tf.where(lower_mask, ends[0], x);
    return tf.where(upper_mask, ends[1], x_lower);
}

py::object map_distribution(py::handle self, py::handle x) {
    const auto &tf = encoding::tf();
    py::object engine = self.attr("_engine_dtype");
    bool uniform = py::str("uniform").equal(self.attr("_output_distribution"));
    if (!truthy(self.attr("inverse"))) {
        if (uniform) return tf.cast(x, engine);
        py::object z = self.attr("distribution").attr("quantile")(tf.cast(x, engine));
        return tf.clip_by_value(tf.cast(z, engine), self.attr("output_clip_min"), self.attr("output_clip_max"));
    }
    py::object references_dtype = self.attr("references").attr("dtype");
    py::object p = uniform ? tf.cast(x, references_dtype)
                           : tf.cast(self.attr("distribution").attr("cdf")(tf.cast(x, engine)), references_dtype);
    return tf.clip_by_value(p, self.attr("image_min"), self.attr("image_max"));
}

// The forward probabilities of a column with the range ends put back: what
// the output distribution maps.  Every step works element by element with
// exactly rounded operations, so an element's result does not depend on
// where it sits in the batch.  (The normal quantile function does not: its
// vectorised and scalar code paths can differ in the last bit, so it always
// runs on the column's own batch.)
py::object forward_probabilities(py::handle self, py::handle column) {
    const auto &tf = encoding::tf();
    py::object x = round_and_cast(column, self.attr("quantiles").attr("dtype"));
    // Values at or beyond the range ends are masked and replaced by the ends
    // below, and inside the range clipping leaves a value as it is: the
    // interpolation can take the values unclipped.
    py::object probabilities = interpolate(self, x);
    return unclip(self, probabilities, tf.less_equal(x, self.attr("domain_min")),
                  tf.greater_equal(x, self.attr("domain_max")));
}

// The forward probabilities of an integer column over a short range, worked
// out once: those of every integer from lo to hi, where every value below lo
// is, like lo, at or below the lower range end and below the upper one
// (hence has lo's probability), and every value above hi is, like hi, at or
// above the upper range end (hence has hi's).  Mapping a batch is then
// clipping it to [lo, hi] and reading the table, with the very numbers the
// map gives.  That holds where the column's values keep their order when
// they take the quantiles' dtype (floating, or integers at least as wide).
// Returns (lo, hi, probabilities), or None for other columns.
constexpr long long kValueTableSize = 1 << 14;

py::object value_table(py::handle self) {
    const auto &tf = encoding::tf();
    py::object column_dtype = encoding::layer_dtype(self);
    py::object quantile_dtype = self.attr("quantiles").attr("dtype");
    if (!truthy(column_dtype.attr("is_integer"))) return py::none();
    if (truthy(quantile_dtype.attr("is_integer")) &&
        (quantile_dtype.attr("min") > column_dtype.attr("min") || quantile_dtype.attr("max") < column_dtype.attr("max")))
        return py::none();
    py::object low_end = self.attr("domain_min").attr("numpy")().attr("item")();
    py::object high_end = self.attr("domain_max").attr("numpy")().attr("item")();
    for (py::handle end : {low_end, high_end})
        if (PyFloat_Check(end.ptr()) && !std::isfinite(PyFloat_AsDouble(end.ptr()))) return py::none();
    py::object floor = I->math.attr("floor"), ceil = I->math.attr("ceil");
    py::object hi = ceil(high_end);
    py::object lo = floor(low_end);
    py::object below_high = hi - py::int_(1);
    if (below_high < lo) lo = below_high;
    if (lo < column_dtype.attr("min") || hi > column_dtype.attr("max") ||
        hi - lo >= py::int_(kValueTableSize))
        return py::none();
    encoding::EagerScope eager;
    // Counted from lo, so that hi may be the dtype's maximum.
    py::object values = tf.range(hi - lo + py::int_(1), py::arg("dtype") = column_dtype) +
                        tf.constant(lo, py::arg("dtype") = column_dtype);
    return py::make_tuple(tf.constant(lo, py::arg("dtype") = column_dtype),
                          tf.constant(hi, py::arg("dtype") = column_dtype), forward_probabilities(self, values));
}

bool has_dtype(py::handle x, py::handle dtype) {
    if (!py::hasattr(x, "dtype")) return false;
    return encoding::tf().as_dtype(x.attr("dtype")).equal(dtype);
}

py::object call(const br::Args &a) {
    py::handle self = a[0], xs = a[1];
    const auto &tf = encoding::tf();
    py::object col = self.attr("_col");
    py::dict out;
    if (!truthy(self.attr("inverse"))) {
        for (py::handle name : self.attr("columns")) out[name] = xs[name];
        py::object column = out[col];
        py::object table = self.attr("_value_table");
        if (!table.is_none() && has_dtype(column, encoding::layer_dtype(self))) {
            py::tuple t = table;
            py::object lo = t[0];
            out[col] = map_distribution(self, tf.gather(t[2], tf.clip_by_value(column, lo, t[1]) - lo));
        } else {
            out[col] = map_distribution(self, forward_probabilities(self, column));
        }
        return out;
    }
    for (py::handle name : self.attr("features")) out[name] = xs[name];
    py::object probabilities = map_distribution(self, out[col]);
    py::object values = interpolate(self, probabilities);
    py::object unclipped = unclip(self, values, tf.less_equal(probabilities, self.attr("image_min")),
                                  tf.greater_equal(probabilities, self.attr("image_max")));
    out[col] = round_and_cast(unclipped, self.attr("dtype"));
    return out;
}

// ------------------------------------------------------------------ configs

py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::object d = br::super_attr(I->cls, self, "get_config")();
    d[py::str("quantiles")] = self.attr("quantiles").attr("numpy")();
    d[py::str("references")] = self.attr("references").attr("numpy")();
    d[py::str("output_distribution")] = self.attr("_output_distribution");
    return d;
}

py::object from_dict(const br::Args &a) {
    py::handle cls = a[0], d = a[1], inverse = a[2];
    encoding::check_config_tag(d, cls);
    py::object subs = encoding::rebuild_sub_transformers(cls, d, inverse);
    py::object col = d[py::str("col")];
    py::object dtype = d[py::str("dtype")];
    py::object quantiles = d[py::str("quantiles")];
    py::object references = d[py::str("references")];
    py::object output_distribution = d[py::str("output_distribution")];
    return I->cls(py::arg("col") = col, py::arg("dtype") = dtype, py::arg("inverse") = inverse,
                  py::arg("quantiles") = quantiles, py::arg("references") = references,
                  py::arg("output_distribution") = output_distribution, py::arg("sub_transformers") = subs);
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], inverse = a[2], output_distribution = a[3];
    const auto &tf = encoding::tf();
    py::object col = meta.attr("name");
    py::object dtype = I->fieldkind_to_tf_type_map[meta.attr("observed_dtype")];
    py::object quantiles = tf.np_array(meta.attr("quantiles"));
    py::object references = tf.np_linspace(0, 1, py::len(quantiles));
    return cls(py::arg("col") = col, py::arg("dtype") = dtype, py::arg("inverse") = inverse,
               py::arg("quantiles") = quantiles, py::arg("references") = references,
               py::arg("output_distribution") = output_distribution);
}

}  // namespace

VANTOREL_MODULE(rankencoder, m) {
    br::Module mod(m);
    I = new Imports;
    const auto &tf = encoding::tf();
    I->Transformer = py::module_::import("vantorel3.transformer.transformer").attr("Transformer");
    I->AffineMeta = py::module_::import("vantorel3.meta.metas.numericprofile").attr("AffineMeta");
    I->fieldkind_to_tf_type_map = py::module_::import("vantorel3.fieldkind").attr("fieldkind_to_tf_type_map");
    I->math = py::module_::import("math");
    m.attr("np") = tf.np;
    m.attr("tf") = tf.tf;
    m.attr("Transformer") = I->Transformer;
    m.attr("AffineMeta") = I->AffineMeta;
    m.attr("fieldkind_to_tf_type_map") = I->fieldkind_to_tf_type_map;

    br::ClassBuilder b(mod, "QuantileTransformer", py::make_tuple(I->Transformer[I->AffineMeta]));
    b.doc("Pre-processing layer that maps a numeric column through its quantiles to a normal (default) or\n"
          "uniform feature, and such a feature back to the column.");
    b.method("__init__",
             {"self", br::arg("col").is(&PyUnicode_Type), "inverse", "quantiles", "references", "dtype",
              br::arg("output_distribution").is(&PyUnicode_Type).def(py::str("normal")),
              br::arg("sub_transformers").def_none()},
             init);
    b.property("columns", names, nullptr, "The column, alone.");
    b.property("features", names, nullptr, "The column, alone: the feature bears the column's name.");
    b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Maps the column to its feature (forward) or the feature back to the column (inverse).\n"
             "Returns a new dictionary holding the column's entry alone.");
    b.method("_interpolate", {"self", "x"},
             [](const br::Args &a) -> py::object { return interpolate(a[0], a[1]); },
             "The piecewise-linear map between values and reference probabilities.");
    b.method("_unclip", {"self", "x", "lower_mask", "upper_mask"},
             [](const br::Args &a) -> py::object { return unclip(a[0], a[1], a[2], a[3]); },
             "Puts the range ends back where the masks hold (the upper end wins).");
    b.method("_map_distribution", {"self", "x"},
             [](const br::Args &a) -> py::object { return map_distribution(a[0], a[1]); },
             "Probabilities to the output distribution (forward) or back, clipped (inverse).");
    b.method("get_config", {"self"}, get_config);
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), "inverse"}, from_dict,
                  "Builds a quantile transformer from its config and a direction.");
    b.classmethod("from_meta",
                  {"cls", "meta", "inverse", br::arg("output_distribution").is(&PyUnicode_Type).def(py::str("normal"))},
                  from_meta, "Builds a quantile transformer from an AffineMeta, a direction and an output distribution.");
    I->cls = b.build();

    mod.def("interp_1d_tf", {"x", "xp", "yp"},
            [](const br::Args &a) -> py::object { return interp_1d_tf(a[0], a[1], a[2]); },
            "One-dimensional piecewise-linear interpolation of x over the ascending points xp with values yp,\n"
            "as float64.");
    mod.def("round_and_cast", {"x", "dtype"},
            [](const br::Args &a) -> py::object { return round_and_cast(a[0], a[1]); },
            "Casts x to dtype, rounding half to even first when dtype is an integer dtype.");
}
