// DatetimeTransformer: "Preprocessing layer to create additional exogenous
// features from a UNIX timestamp".  Forward it splits the timestamp into its
// calendar parts (UTC, integer arithmetic), publishes the parts its meta
// models and runs its sub-transformers: the timestamp's quantile transformer,
// then one categorical transformer per published part.  Inverse it runs the
// quantile transformer alone.
#include "vantorel3/transformer/_shared/encoding.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using br::truthy;

namespace {

struct Imports {
    py::object Transformer, ConstantMeta, DatetimeMeta, CategoricalTransformer, QuantileTransformer;
    py::object cls;  // DatetimeTransformer, once built
};
Imports *I = nullptr;

const char *kParts[] = {"hour", "dow", "day", "month", "year"};

py::object init(const br::Args &a) {
    py::handle self = a[0], col = a[1], inverse = a[2], dtype = a[3], exogenous_features = a[4],
               sub_transformers = a[5];
    // An inverse transformer publishes no part.
    py::dict features;
    if (!truthy(inverse) && truthy(exogenous_features)) features = py::reinterpret_borrow<py::dict>(exogenous_features);
    set_plain(self, "exogenous_features", features);
    br::super_attr(I->cls, self, "__init__")(py::arg("col") = col, py::arg("dtype") = dtype,
                                             py::arg("inverse") = inverse,
                                             py::arg("sub_transformers") = sub_transformers);
    if (!br::assertions_enabled()) return py::none();

    py::list names(features.attr("values")());
    const auto &tf = encoding::tf();
    if (py::len(tf.np_unique(names)) != py::len(names))
        br::raise_assertion("Values in exogenous_features " + br::repr(names) +
                            " are not unique. Please ensure unique feature names are provided.");
    py::object subs = self.attr("_sub_transformers");
    const size_t count = py::len(subs);
    if (!truthy(inverse)) {
        if (count != py::len(features) + 1)
            br::raise_assertion("DatetimeTransformer was not created with the correct number of sub_transformers, " +
                                std::to_string(count) + ", for the number of features to process, " +
                                std::to_string(py::len(features) + 1) + ".");
    } else if (count != 1 || !py::isinstance(subs[py::int_(0)], I->QuantileTransformer)) {
        br::raise_assertion(
            "DatetimeTransformer should only be created with a single sub_transformer for the inverse call. "
            "Was created with " +
            std::to_string(count) + ".");
    }
    return py::none();
}

py::object columns(const br::Args &a) { return encoding::own_column(a[0]); }

py::object features(const br::Args &a) {
    py::list out = encoding::own_column(a[0]);
    for (py::handle name : a[0].attr("exogenous_features").attr("values")()) out.append(name);
    return out;
}

// Days in a 400-year era of the proleptic Gregorian calendar (a whole
// number of weeks, too).
constexpr long long kEraDays = 146097;

// Day of the month, month and year within the era (0 to 400) of every day
// of an era counted from 0000-03-01: civil-from-days over one era, worked
// out once per process.  A constant of the computation, not state: every
// process builds the same table.
py::object civil_table() {
    static py::object *table = nullptr;  // kept for the life of the process
    if (table) return *table;
    const auto &tf = encoding::tf();
    encoding::EagerScope eager;  // outside any function being traced
    py::array_t<int32_t> values({kEraDays, 3LL});
    auto out = values.mutable_unchecked<2>();
    for (long long doe = 0; doe < kEraDays; ++doe) {
        const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const long long days_since_march = (5 * doy + 2) / 153;  // 0 (March) to 11 (February)
        // January and February belong to the March-based year before.
        const long long early = days_since_march / 10;
        out(doe, 0) = static_cast<int32_t>(doy - (153 * days_since_march + 2) / 5 + 1);
        out(doe, 1) = static_cast<int32_t>(days_since_march + 3 - 12 * early);
        out(doe, 2) = static_cast<int32_t>(yoe + early);
    }
    table = new py::object(tf.constant(values, py::arg("dtype") = tf.int32));
    return *table;
}

// The calendar parts of seconds since the Unix epoch, in UTC: floor
// division and modulo, so instants before 1970 fall on the right day; days
// counted in 32 bits, and the day within its 400-year era read from the
// table above.  This runs on every training batch.
py::dict calendar_parts(py::handle seconds) {
    const auto &tf = encoding::tf();
    auto i = [](long long v) { return py::int_(v); };
    py::object s = py::reinterpret_borrow<py::object>(seconds);
    py::object day_count = tf.floordiv(s, 86400);
    py::object days = tf.cast(day_count, tf.int32);  // days since 1970-01-01
    py::object time;                                 // second of the day
    if (tf.as_dtype(s.attr("dtype")).equal(tf.float64)) {
        // What floormod gives, without its slow float modulo: s less the
        // day's start.  Just below a day's end, s lies at least one of its
        // own steps (some 2^16 steps of the quotient) away from it, so the
        // rounded quotient floors to the right day and the difference is the
        // exact remainder, rounded once as floormod rounds it: the same for
        // every |s| below 2^53, every instant a datetime column can hold.
        time = s - day_count * i(86400);
    } else {
        time = tf.floormod(s, 86400);
    }
    py::object hour = tf.floordiv(tf.cast(time, tf.int32), 3600);
    py::object days_base = days + i(719468);        // days since 0000-03-01
    py::object era = tf.floordiv(days_base, kEraDays);  // 400-year era
    py::object doe = tf.floormod(days_base, kEraDays);  // day of the era
    py::list civil = tf.unstack(tf.gather(civil_table(), doe), py::arg("num") = 3, py::arg("axis") = 1);
    py::object day_of_month = civil[0], month = civil[1];
    py::object year = era * i(400) + civil[2];
    // 1970-01-01, day 0, was a Thursday: ((days mod 7) - 4) mod 7.
    py::object dow = tf.floormod(days + i(3), 7);
    py::dict parts;
    parts["hour"] = hour;
    parts["dow"] = dow;
    parts["day"] = day_of_month;
    parts["month"] = month;
    parts["year"] = year;
    return parts;
}

// A part's values in the key dtype of its categorical transformer's table
// when that holds 64-bit integer keys (a part meta observed as LONG); the
// parts themselves are 32-bit.
py::object part_for(py::handle values, py::handle subs, size_t position) {
    if (position >= py::len(subs)) return py::reinterpret_borrow<py::object>(values);
    py::object sub = subs[py::int_(position)];
    if (!py::hasattr(sub, "dtype")) return py::reinterpret_borrow<py::object>(values);
    const auto &tf = encoding::tf();
    py::object key_dtype = encoding::layer_dtype(sub);
    if (truthy(key_dtype.attr("is_integer")) && !key_dtype.equal(tf.int32)) return tf.cast(values, key_dtype);
    return py::reinterpret_borrow<py::object>(values);
}

py::object call(const br::Args &a) {
    py::handle self = a[0], xs = a[1];
    py::object subs = self.attr("_sub_transformers");
    if (truthy(self.attr("inverse"))) {
        for (py::handle sub : subs) encoding::merge_into(xs, sub(xs));
        py::list wanted = self.attr("features");
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(xs))
            if (wanted.contains(item.first)) out[item.first] = item.second;
        return out;
    }
    py::object seconds = xs[self.attr("_col")];
    py::dict parts = calendar_parts(seconds);
    py::dict published;
    size_t position = 1;  // the quantile transformer comes first
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("exogenous_features"))) {
        published[py::str(item.second)] = part_for(parts[item.first], subs, position++);
    }
    encoding::merge_into(xs, published);
    for (py::handle sub : subs) encoding::merge_into(xs, sub(xs));
    return py::reinterpret_borrow<py::object>(xs);
}

py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::object d = br::super_attr(I->cls, self, "get_config")();
    py::dict features;
    encoding::merge_into(features, self.attr("exogenous_features"));
    d[py::str("exogenous_features")] = features;
    return d;
}

py::object from_dict(const br::Args &a) {
    py::handle cls = a[0], d = a[1], inverse = a[2];
    encoding::check_config_tag(d, cls);
    py::object subs = encoding::rebuild_sub_transformers(cls, d, inverse);
    py::object col = d[py::str("col")];
    py::object dtype = d[py::str("dtype")];
    py::object exogenous_features = d[py::str("exogenous_features")];
    return cls(py::arg("col") = col, py::arg("dtype") = dtype, py::arg("inverse") = inverse,
               py::arg("exogenous_features") = exogenous_features, py::arg("sub_transformers") = subs);
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], inverse = a[2];
    py::dict exogenous_features;
    py::list subs;
    subs.append(I->QuantileTransformer.attr("from_meta")(meta.attr("unix_meta"), py::arg("inverse") = inverse));
    if (!truthy(inverse)) {
        for (const char *part : kParts) {
            py::object part_meta = meta.attr((std::string(part) + "_meta").c_str());
            bool taken = std::string(part) == "hour" ? truthy(part_meta) && !py::isinstance(part_meta, I->ConstantMeta)
                                                     : !py::isinstance(part_meta, I->ConstantMeta);
            if (!taken) continue;
            exogenous_features[part] = part_meta.attr("name");
            subs.append(I->CategoricalTransformer.attr("from_meta")(part_meta, py::arg("inverse") = inverse));
        }
    }
    py::object dtype = encoding::tensor_dtype_of(meta);
    return cls(py::arg("col") = meta.attr("name"), py::arg("dtype") = dtype,
               py::arg("exogenous_features") = py::len(exogenous_features) ? py::object(exogenous_features)
                                                                           : py::object(py::none()),
               py::arg("inverse") = inverse, py::arg("sub_transformers") = subs);
}

}  // namespace

VANTOREL_MODULE(calendarencoder, m) {
    br::Module mod(m);
    I = new Imports;
    const auto &tf = encoding::tf();
    I->Transformer = py::module_::import("vantorel3.transformer.transformer").attr("Transformer");
    I->ConstantMeta = py::module_::import("vantorel3.meta.metas.fixedprofile").attr("ConstantMeta");
    I->DatetimeMeta = py::module_::import("vantorel3.meta.metas.calendarprofile").attr("DatetimeMeta");
    I->CategoricalTransformer =
        py::module_::import("vantorel3.transformer.transformers.classencoder").attr("CategoricalTransformer");
    I->QuantileTransformer =
        py::module_::import("vantorel3.transformer.transformers.rankencoder").attr("QuantileTransformer");
    m.attr("np") = tf.np;
    m.attr("tf") = tf.tf;
    m.attr("Transformer") = I->Transformer;
    m.attr("ConstantMeta") = I->ConstantMeta;
    m.attr("DatetimeMeta") = I->DatetimeMeta;
    m.attr("CategoricalTransformer") = I->CategoricalTransformer;
    m.attr("QuantileTransformer") = I->QuantileTransformer;

    br::ClassBuilder b(mod, "DatetimeTransformer", py::make_tuple(I->Transformer[I->DatetimeMeta]));
    b.doc("Preprocessing layer to create additional exogenous features from a UNIX timestamp");
    b.method("__init__",
             {"self", br::arg("col").is(&PyUnicode_Type), "inverse", "dtype",
              br::arg("exogenous_features").is_optional(&PyDict_Type).def_none(),
              br::arg("sub_transformers").def_none()},
             init);
    b.property("columns", columns, nullptr, "The column, alone.");
    b.property("features", features, nullptr, "The column, then the feature names of the published parts.");
    b.method("call", {"self", br::arg("xs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Forward: publishes the calendar parts and runs the sub-transformers, updating the dictionary;\n"
             "inverse: the column's timestamp alone, in a new dictionary.");
    b.method("get_config", {"self"}, get_config);
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), "inverse"}, from_dict,
                  "Builds a datetime transformer from its config and a direction.");
    b.classmethod("from_meta", {"cls", "meta", "inverse"}, from_meta,
                  "Builds a datetime transformer from a DatetimeMeta and a direction.");
    I->cls = b.build();
}
