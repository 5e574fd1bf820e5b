// BucketingMask and CustomisedBucket: numbers replaced by the label of the
// bucket that holds them, global equal-width buckets or a custom list.
#include "vantorel3/mask/_shared/veilcommon.hpp"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// The same limit also caps integer column values, the products `S * k` and the quotients below.
// Anything at or past it goes through the hook.
constexpr double kExact = 4503599627370496.0;  // 2^52: integers below it are exact doubles, with room for sums

// Labels use the interpreter's str of each bound, so an int bound 10 gives "10" and a float bound
// 10.0 gives "10.0".
py::object text(py::handle v) { return py::str(v); }

py::object transform_global(py::handle self, py::handle val) {
    static br::Lazy floor("math", "floor");
    py::object L = self.attr("lower_bound"), U = self.attr("upper_bound"), S = self.attr("bucket_size");
    py::object v = py::reinterpret_borrow<py::object>(val);
    // A value equal to `upper_bound` is not above it, so it falls through and gets a bucket label.
    if (v < L) return py::str("<") + text(L);
    if (v > U) return py::str(">") + text(U);
    // The arithmetic is the interpreter's, so int bounds give int ends. For example, L=0, S=10 and
    // v=25 give n=2 and the label "20:30". A value on an end, such as 30, opens the next bucket,
    // "30:40".
    py::object n = floor((v - L) / S);
    py::object lower = L + S * n;
    py::object upper = L + S * (n + py::int_(1));
    // Rounding in the division can leave v just outside [lower, upper]. In that case the bucket
    // moves one step down or up.
    if (v < lower) {
        upper = lower;
        lower = L + S * (n - py::int_(1));
    } else if (v > upper) {
        lower = upper;
        upper = L + S * (n + py::int_(2));
    }
    return text(lower) + py::str(":") + text(upper);
}

py::object bucket_label(py::handle bucket) {
    py::object label = bucket.attr("replacement_value");
    // An empty replacement text counts as none. The label then falls back to "min:max", for
    // example "0:10".
    if (PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) > 0) return label;
    return text(bucket.attr("min")) + py::str(":") + text(bucket.attr("max"));
}

py::object transform_custom(py::handle self, py::handle val) {
    py::object v = py::reinterpret_borrow<py::object>(val);
    // The first bucket in list order wins, with both edges inclusive. In the class docstring
    // example, 30 gets 'Medium', not 'High'.
    for (py::handle bucket : self.attr("bucket_config")) {
        if (py::object(bucket.attr("min")) <= v && v <= py::object(bucket.attr("max"))) return bucket_label(bucket);
    }
    br::raise_value_error("Value " + br::str(val) + " is not in any bucket range. Please check your bucket_config.");
}

// A number held by the record, as the kernel can reproduce its arithmetic.
struct Num {
    bool ok = false, is_int = false;
    int64_t i = 0;
    double d = 0;
};

Num num_of(py::handle v) {
    Num n;
    // The check is exact, so bool and other int or float subclasses leave `ok` false.
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // An overflow or conversion error is cleared and reported only as `ok == false`.
        if (overflow || (x == -1 && PyErr_Occurred())) { PyErr_Clear(); return n; }
        // Integers of magnitude 2^52 or more are refused, so every integer the kernel uses
        // converts exactly to double.
        if (std::fabs(double(x)) >= kExact) return n;
        n.ok = n.is_int = true;
        n.i = x;
        n.d = double(x);
    } else if (PyFloat_CheckExact(v.ptr())) {
        n.ok = true;
        n.d = PyFloat_AS_DOUBLE(v.ptr());
    }
    return n;
}

// This matches the interpreter's str of an int or float, so native labels equal the ones
// `transform_global` builds.
std::string num_text(bool is_int, int64_t i, double d) { return is_int ? std::to_string(i) : veil::float_text(d); }

// Labels of numeric numpy columns, computed natively; values the native path
// cannot reproduce exactly go through the hook.
py::object kernel(const br::Args &a) {
    py::handle self = a[0], series = a[1];
    static br::Lazy np_dtype("numpy", "dtype");
    py::object dtype = series.attr("dtype");
    // Columns without a numpy dtype, such as pandas extension dtypes, return None and are not
    // handled here.
    if (!py::isinstance(dtype, *np_dtype)) return py::none();
    const char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
    if (kind != 'i' && kind != 'u' && kind != 'f') return py::none();
    const bool int_col = kind != 'f';
    py::object raw = series.attr("to_numpy")();
    py::array_t<double> dvals;
    py::array_t<int64_t> ivals;
    if (int_col) {
        // An unsigned column whose maximum reaches 2^52 is refused as a whole. An empty column
        // skips the max call.
        if (kind == 'u' && py::len(raw) > 0 && py::float_(raw.attr("max")()).cast<double>() >= kExact) return py::none();
        ivals = py::array_t<int64_t>::ensure(raw.attr("astype")("int64"));
    } else {
        // Every float width is widened to float64 before the scan.
        dvals = py::array_t<double>::ensure(raw.attr("astype")("float64"));
    }
    const py::ssize_t n = int_col ? ivals.shape(0) : dvals.shape(0);
    // Every value the native path cannot reproduce exactly is passed to this method, and its
    // result is stored as is.
    py::object hook = self.attr("_mask");
    py::array out = veil::new_objects(n);

    // The mode is chosen the same way `_mask` chooses it, by whether `bucket_config` is None.
    const bool custom = !self.attr("bucket_config").is_none();
    struct Bucket { double lo, hi; py::object label; };
    std::vector<Bucket> buckets;
    Num L, U, S;
    py::object below, above;
    if (custom) {
        for (py::handle b : self.attr("bucket_config")) {
            Num lo = num_of(b.attr("min")), hi = num_of(b.attr("max"));
            // A single edge that is not a plain int or float below 2^52 makes the whole column
            // return None.
            if (!lo.ok || !hi.ok) return py::none();
            // Each bucket's label is built once, here, and shared by every row it holds.
            buckets.push_back({lo.d, hi.d, bucket_label(b)});
        }
    } else {
        L = num_of(self.attr("lower_bound"));
        U = num_of(self.attr("upper_bound"));
        S = num_of(self.attr("bucket_size"));
        if (!L.ok || !U.ok || !S.ok) return py::none();
        // Out-of-range labels come from the original bound objects, built once per column.
        below = py::str("<") + text(self.attr("lower_bound"));
        above = py::str(">") + text(self.attr("upper_bound"));
    }
    // Ends are integers only when both L and S are ints, which is what `int + int * int` gives in
    // the interpreter. Otherwise the ends are floats.
    const bool int_ends = L.is_int && S.is_int;
    // End k of the buckets, L + S * k, as the interpreter computes it; false when not exact here.
    auto end = [&](int64_t k, int64_t &ei, double &ed) -> bool {
        if (S.is_int) {
            // The product is taken in 128 bits so it cannot overflow before it is compared with
            // 2^52.
            __int128 prod = __int128(S.i) * k;
            if (prod >= __int128(int64_t(kExact)) || prod <= -__int128(int64_t(kExact))) return false;
            if (int_ends) {
                ei = L.i + int64_t(prod);
                ed = double(ei);
                // Both int64 operands are below 2^52, so the sum cannot overflow. A sum at or past
                // 2^52 is refused.
                return std::fabs(ed) < kExact;
            }
            // A float L plus an exact int product gives the same float as the interpreter's `float
            // + int`.
            ed = L.d + double(int64_t(prod));
            return true;
        }
        ed = L.d + S.d * double(k);
        return true;
    };
    // Labels are cached by bucket index k, so each bucket's text is built once per column.
    std::unordered_map<int64_t, py::object> labels;

    for (py::ssize_t i = 0; i < n; ++i) {
        const double vd = int_col ? double(ivals.at(i)) : dvals.at(i);
        // NaN cells come out as NaN, not labelled.
        if (!int_col && std::isnan(vd)) {
            veil::put(out, i, PyFloat_FromDouble(vd));
            continue;
        }
        auto via_hook = [&]() {
            py::object v = int_col ? py::object(py::int_(ivals.at(i))) : py::object(py::float_(vd));
            veil::put(out, i, hook(v).release().ptr());
        };
        if (int_col && std::fabs(vd) >= kExact) { via_hook(); continue; }
        if (custom) {
            const Bucket *hit = nullptr;
            for (const auto &b : buckets)
                if (b.lo <= vd && vd <= b.hi) { hit = &b; break; }
            if (hit) veil::put(out, i, Py_NewRef(hit->label.ptr()));
            else via_hook();
            continue;
        }
        // The out-of-range checks come in the same order as in `transform_global`, below first.
        if (vd < L.d) { veil::put(out, i, Py_NewRef(below.ptr())); continue; }
        if (vd > U.d) { veil::put(out, i, Py_NewRef(above.ptr())); continue; }
        // With an int column and an int L, the difference is exact in int64. Otherwise it uses the
        // same double subtraction the interpreter would.
        const double diff = (int_col && L.is_int) ? double(ivals.at(i) - L.i) : vd - L.d;
        const double q = diff / S.d;
        // An infinite, NaN or too-large quotient cannot be reproduced natively, so that row goes
        // through the hook.
        if (!std::isfinite(q) || std::fabs(q) >= kExact) { via_hook(); continue; }
        const int64_t b = int64_t(std::floor(q));
        int64_t li, ui;
        double ld, ud;
        if (!end(b, li, ld) || !end(b + 1, ui, ud)) { via_hook(); continue; }
        int64_t k = b;
        // This is the same one-step correction as `transform_global`, made against the recomputed
        // ends.
        if (vd < ld) k = b - 1;
        else if (vd > ud) k = b + 1;
        auto found = labels.find(k);
        if (found == labels.end()) {
            int64_t a0, a1;
            double d0, d1;
            // The ends are recomputed because k may differ from b. For example, L=0, S=0.1 and
            // v=0.3 give q=2.9999999999999996, so k=2 and the label is "0.2:0.30000000000000004",
            // the same as the interpreter's.
            if (!end(k, a0, d0) || !end(k + 1, a1, d1)) { via_hook(); continue; }
            std::string label = num_text(int_ends, a0, d0) + ":" + num_text(int_ends, a1, d1);
            found = labels.emplace(k, py::str(label)).first;
        }
        veil::put(out, i, Py_NewRef(found->second.ptr()));
    }
    return out;
}

// Only floats can be NaN or infinite, so int bounds always pass.
bool is_nan(py::handle x) { return PyFloat_Check(x.ptr()) && std::isnan(PyFloat_AS_DOUBLE(x.ptr())); }
bool is_infinite(py::handle x) { return PyFloat_Check(x.ptr()) && std::isinf(PyFloat_AS_DOUBLE(x.ptr())); }

// What the configuration tells before any value is masked.  Custom buckets:
// an empty list labels no value, and a bucket whose min is above its max (or
// NaN) holds none.  Global buckets: below a lower bound that is not finite no
// bucket can be counted, so every value not above the upper bound fails.
py::object check_settings(const br::Args &a) {
    py::handle self = a[0];
    py::object config = self.attr("bucket_config");
    if (!config.is_none()) {
        if (py::len(config) == 0)
            veil::refuse_setting("bucket_config", "must hold at least one bucket: with none, no value can be masked");
        std::size_t i = 0;
        for (py::handle bucket : config) {
            // The interpreter's `<=` is used here, so a NaN min or max makes the comparison false
            // and the bucket is refused. The index in the setting name counts from 0.
            if (!(py::object(bucket.attr("min")) <= py::object(bucket.attr("max"))))
                veil::refuse_setting("bucket_config[" + std::to_string(i) + "]",
                                     "holds no value: its min must be a number at most its max");
            ++i;
        }
        return py::none();
    }
    py::object lower = self.attr("lower_bound");
    // Only `lower_bound` is checked here; None is neither NaN nor infinite, so it passes.
    if (is_nan(lower) || is_infinite(lower)) veil::refuse_setting("lower_bound", "must be a finite number");
    return py::none();
}

}  // namespace

VANTOREL_MODULE(binningveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::module_ pyd = py::module_::import("pydantic");
    py::object typing = py::module_::import("typing");
    py::object Union = typing.attr("Union");
    py::object int_t = br::builtin("int"), float_t = br::builtin("float"), str_t = br::str_type();

    // CustomisedBucket is built first because BucketingMask's `bucket_config` annotation needs the
    // class.
    br::ClassBuilder bucket(mod, "CustomisedBucket", py::make_tuple(pyd.attr("BaseModel")));
    bucket.doc("Custom bucket class used to specify bucket edges and an alias for the bucket.");
    bucket.annotation("min", Union[py::make_tuple(int_t, float_t)]);
    bucket.attr("min", br::field(py::ellipsis(), "Value of lower bucket edge."));
    bucket.annotation("max", Union[py::make_tuple(int_t, float_t)]);
    bucket.attr("max", br::field(py::ellipsis(), "Value of upper bucket edge."));
    bucket.annotation("replacement_value", br::optional(str_t));
    bucket.attr("replacement_value",
                br::field(py::none(), "Optional string identifier for the bucket. Defaults to lower_bound-upper_bound"));
    py::object Bucket = bucket.build();

    br::ClassBuilder b(mod, "BucketingMask", py::make_tuple(Mask));
    b.doc("Mask for bucketing numerical values into buckets.\n\n"
          "Two modes:\n"
          "1. Global bucketing: give bucket_size, lower_bound and upper_bound. The range from lower_bound\n"
          "   upwards is cut into buckets of equal width labelled 'lower:upper'; values below lower_bound\n"
          "   are labelled '<lower_bound' and values above upper_bound '>upper_bound'.\n"
          "2. Custom bucketing: give bucket_config, a list of CustomisedBuckets with inclusive edges. A value\n"
          "   gets the label of the first bucket that holds it, for example\n"
          "       bucket_config=[\n"
          "           CustomisedBucket(min=0, max=10, replacement_value='Low'),\n"
          "           CustomisedBucket(min=20, max=30, replacement_value='Medium'),\n"
          "           CustomisedBucket(min=30, max=40, replacement_value='High'),\n"
          "       ]");
    b.annotation("bucket_size", br::optional(Union[py::make_tuple(pyd.attr("PositiveInt"), pyd.attr("PositiveFloat"))]));
    b.attr("bucket_size", br::field(py::none(), "Width of each bucket. Only used in global bucketing mode."));
    b.annotation("lower_bound", br::optional(Union[py::make_tuple(float_t, int_t)]));
    b.attr("lower_bound", br::field(py::none(), "Lower bound for bucketing. Values below this are set to the lower bound. "
                                                  "Only used in global bucketing mode."));
    b.annotation("upper_bound", br::optional(Union[py::make_tuple(float_t, int_t)]));
    b.attr("upper_bound", br::field(py::none(), "Upper bound for bucketing. Values above this are set to the upper bound. "
                                                  "Only used in global bucketing mode."));
    b.annotation("bucket_config", br::optional(typing.attr("List")[Bucket]));
    b.attr("bucket_config", br::field(py::none(), "List of CustomisedBuckets. Only used in custom bucketing mode. "));

    veil::output_types(b, py::module_::import("numpy").attr("object_"), "StringType");
    py::object check = b.function("validate_config_or_global", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::dict values = py::reinterpret_borrow<py::dict>(a[1]);
        // A key counts only when present and not None, so an explicit None is the same as leaving
        // it out.
        auto present = [&](const char *k) { return values.contains(k) && !py::object(values[k]).is_none(); };
        const bool global = present("bucket_size") && present("lower_bound") && present("upper_bound");
        const bool custom = present("bucket_config");
        // The bounds are compared only in global mode; equal bounds are refused as well. The line
        // break and the run of spaces are part of the message text.
        if (global && py::object(values["lower_bound"]) >= py::object(values["upper_bound"]))
            br::raise_value_error("lower_bound (" + br::str(values["lower_bound"]) + ") must be less than\n" +
                                  std::string(20, ' ') + "upper_bound (" + br::str(values["upper_bound"]) + ")");
        const std::string either = "Please provide either a customised bucket_config or all global bucketing\n" +
                                   std::string(16, ' ') + "arguments (bucket_size, lower_bound and upper_bound)";
        // Exactly one mode must be complete. A partial global set with no `bucket_config` fails as
        // neither.
        if (!global && !custom) br::raise_value_error(either);
        if (global && custom) br::raise_value_error(either + ", not both");
        return values;
    });
    b.attr("validate_config_or_global", br::root_check(check));
    // The method dispatches through attribute lookup, so overriding `_transform_custom` or
    // `_transform_global` changes what a value gets.
    b.method("_mask", {"self", "val", br::varargs()}, [](const br::Args &a) -> py::object {
        if (!a[0].attr("bucket_config").is_none()) return a[0].attr("_transform_custom")(a[1]);
        return a[0].attr("_transform_global")(a[1]);
    });
    b.method("_transform_global", {"self", "val"}, [](const br::Args &a) -> py::object { return transform_global(a[0], a[1]); });
    b.method("_transform_custom", {"self", "val"}, [](const br::Args &a) -> py::object { return transform_custom(a[0], a[1]); });
    b.attr("_kernel_hooks", py::make_tuple("_mask", "_transform_global", "_transform_custom"));
    b.method("_column_kernel", {"self", "series", "exogenous"}, kernel);
    b.method("_check_settings", {"self"}, check_settings,
             "Refuses, with a ValueError naming the setting, settings that would fail when values are masked.");
    b.build();
}
