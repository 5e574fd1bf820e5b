// QuantileTransformer: maps a numeric column through its quantiles to a
// standard normal (or uniform) feature, and such a feature back to the
// column's values.  The map is piecewise linear between the quantiles and
// their reference probabilities, averaged with its mirror image so that a
// value sitting on tied quantiles lands in the middle of the tie.
#include "vantorel3/transformer/_shared/encoding.hpp"

#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using encoding::truthy;

namespace {

struct Imports {
    py::object Transformer, AffineMeta, fieldkind_to_tf_type_map;
    py::object cls;  // QuantileTransformer, once built
};
Imports *I = nullptr;

const char *kNotRecognised = " not recognised. Only uniform and normal distributions are currently implemented.";

// ------------------------------------------------------------ tensor helpers

py::object round_and_cast(py::handle x, py::handle dtype) {
    const auto &tf = encoding::tf();
    py::object target = tf.as_dtype(dtype);
    py::object value = py::reinterpret_borrow<py::object>(x);
    if (truthy(target.attr("is_integer"))) value = tf.round(value);  // half to even
    return tf.cast(value, target);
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

// The number of equal points in the run that starts at each position, or
// None when the points are distinct (every run is one point long).
py::object tie_runs(py::handle xp) {
    const auto &tf = encoding::tf();
    py::list values = xp.attr("numpy")().attr("tolist")();
    const size_t n = py::len(values);
    std::vector<int> run(n, 1);
    bool ties = false;
    for (size_t k = n - 1; k-- > 0;) {
        if (values[k + 1].equal(values[k])) {
            run[k] = run[k + 1] + 1;
            ties = true;
        }
    }
    if (!ties) return py::none();
    py::list out;
    for (int r : run) out.append(r);
    return tf.constant(out, py::arg("dtype") = tf.int32);
}

// What one batch needs besides its values, computed at construction:
//   forward: the quantiles as the one row searchsorted's kernel searches,
//     the quantiles, their tie runs, the slopes and intercepts of the map and
//     of its mirror image (over the reversed, negated points), and n;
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
    return py::make_tuple(row(quantiles), py::reinterpret_borrow<py::object>(quantiles), tie_runs(quantiles),
                          slopes[0], slopes[1], mirrored[0], mirrored[1], py::int_(n));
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
    return py::none();
}

py::object names(const br::Args &a) { return encoding::own_column(a[0]); }

// ------------------------------------------------------------------ mapping

// Forward: probabilities of values, the mean of the map and of its mirror
// image (so a value on tied quantiles gets the middle of the tie); inverse:
// values of probabilities, rounded half to even for integer quantiles.
//
// Forward, one search serves both maps: the mirror image searches -x among
// the reversed, negated quantiles, and the number of those below -x is the
// number of quantiles above x: n less those below x (the search) less those
// equal to x (the run of ties where the search lands).
py::object interpolate(py::handle self, py::handle x) {
    const auto &tf = encoding::tf();
    py::tuple t = self.attr("_tables");
    py::object x64 = tf.cast(x, tf.float64);
    if (truthy(self.attr("inverse"))) {
        py::object n = t[3];
        py::object upper_idx = tf.minimum(lower_bound(t[0], x), n - py::int_(1));
        py::object interpolated = tf.gather(t[1], upper_idx) * x64 + tf.gather(t[2], upper_idx);
        return round_and_cast(interpolated, self.attr("quantiles").attr("dtype"));
    }
    py::object quantiles = t[1], n = t[7];
    py::object last = n - py::int_(1);
    py::object xq = tf.cast(x, quantiles.attr("dtype"));
    py::object below = lower_bound(t[0], xq);
    py::object upper_idx = tf.minimum(below, last);
    py::object on_point = tf.equal(tf.gather(quantiles, upper_idx), xq);
    py::object runs = t[2];
    py::object ties = runs.is_none() ? tf.cast(on_point, tf.int32) : tf.where(on_point, tf.gather(runs, upper_idx), py::int_(0));
    py::object mirrored_idx = tf.minimum(n - (below + ties), last);
    py::object forward = tf.gather(t[3], upper_idx) * x64 + tf.gather(t[4], upper_idx);
    py::object mirrored = tf.gather(t[5], mirrored_idx) * -x64 + tf.gather(t[6], mirrored_idx);
    py::object interpolated = py::float_(0.5) * (forward - mirrored);
    return tf.cast(interpolated, self.attr("references").attr("dtype"));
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

py::object call(const br::Args &a) {
    py::handle self = a[0], xs = a[1];
    const auto &tf = encoding::tf();
    py::object col = self.attr("_col");
    py::dict out;
    if (!truthy(self.attr("inverse"))) {
        for (py::handle name : self.attr("columns")) out[name] = xs[name];
        py::object x = round_and_cast(out[col], self.attr("quantiles").attr("dtype"));
        py::object domain_min = self.attr("domain_min"), domain_max = self.attr("domain_max");
        // Values at or beyond the range ends are masked and replaced by the
        // ends below, and inside the range clipping leaves a value as it is:
        // the interpolation can take the values unclipped.
        py::object probabilities = interpolate(self, x);
        py::object unclipped =
            unclip(self, probabilities, tf.less_equal(x, domain_min), tf.greater_equal(x, domain_max));
        out[col] = map_distribution(self, unclipped);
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
