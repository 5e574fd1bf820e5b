// TransformerCollection: the transformers of a whole table in one fixed
// order, applied as one Keras layer to a dictionary of tensors.  Built for
// one direction from a meta collection; the forward collection maps every
// training batch, the inverse collection every sampled batch.
#include "vantorel3/transformer/_shared/encoding.hpp"
#include "vantorel3/transformer/_shared/overrides.hpp"
#include "vantorel3/transformer/_shared/quantilemap.hpp"

#include <cstdint>
#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;
using br::truthy;

namespace {

struct Imports {
    py::object Transformer, TransformerFactory, PassThroughTransformer, QuantileTransformer, MetaCollection,
        get_registry;
    py::object cls;  // TransformerCollection, once built
};
Imports *I = nullptr;

// Two members with one layer name would collide in the config (the later
// replacing the earlier) and lose a column's transformer on the way back.
void check_distinct_names(py::handle transformers) {
    py::set seen;
    for (py::handle member : transformers) {
        py::object name = member.attr("name");
        if (seen.contains(name))
            br::raise_value_error("Transformers in a TransformerCollection must have distinct layer names, but " +
                                  br::str(name) + " is given more than once.");
        seen.add(name);
    }
}

py::object init(const br::Args &a) {
    py::handle self = a[0], transformers = a[1];
    br::super_attr(I->cls, self, "__init__")();
    // The collection hands every column to its members in its own dtype.
    set_plain(self, "_autocast", py::bool_(false));
    check_distinct_names(transformers);
    set_plain(self, "_transformers", transformers);
    return py::none();
}

py::object transformers(const br::Args &a) { return encoding::new_list(a[0].attr("_transformers")); }

py::object union_of(py::handle self, const char *attribute) {
    py::set out;
    for (py::handle member : self.attr("_transformers"))
        for (py::handle name : member.attr(attribute)) out.add(name);
    return out;
}

// ------------------------------------------------ quantile maps in groups
//
// Forward quantile transformers of several columns run as one map over the
// stacked columns: one search over their stacked quantiles, one table
// lookup and one pass of the arithmetic, instead of one of each per column.
// The members stay as they are; only the collection's call takes this path,
// for members whose results are the same bit for bit:
//   * plain QuantileTransformers (not subclasses), forward, without a table
//     of an integer column's values (reading that costs less alone);
//   * float32 or float64 quantiles: the values and quantiles are compared as
//     float64, which holds them exactly (TensorFlow reads float32 subnormals
//     as zero when it compares them and when it casts them alike);
//   * references in float64 or in the output dtype (the probabilities are
//     cast to the output dtype before the range ends are put back, which
//     gives the same numbers only then);
//   * a column no earlier member reads or writes (the member sees it as
//     given);
//   * like members: the same number of quantiles, output dtype and output
//     distribution.

// The key of the group a member can join, or None.
py::object group_key(py::handle member) {
    const auto &tf = encoding::tf();
    if (!py::type::handle_of(member).is(I->QuantileTransformer) || truthy(member.attr("inverse")) ||
        !member.attr("_value_table").is_none())
        return py::none();
    py::object quantile_dtype = member.attr("quantiles").attr("dtype");
    py::object references_dtype = member.attr("references").attr("dtype");
    py::object engine = member.attr("_engine_dtype");
    if (!quantile_dtype.equal(tf.float32) && !quantile_dtype.equal(tf.float64)) return py::none();
    if (!references_dtype.equal(tf.float64) && !references_dtype.equal(engine)) return py::none();
    return py::make_tuple(py::len(member.attr("quantiles")), tf.as_dtype(engine).attr("name"),
                          member.attr("_output_distribution"));
}

// One group's tables: the members' forward tables stacked (quantilemap.hpp),
// their range ends as columns.
py::tuple group_tables(const py::list &members) {
    const auto &tf = encoding::tf();
    py::list search, points, segments, offsets, domain_min, domain_max, lower_end, upper_end;
    py::object engine = members[0].attr("_engine_dtype");
    long long row = 0;
    for (py::handle member : members) {
        py::tuple tables = member.attr("_tables");
        const long long n = py::len(member.attr("quantiles"));
        search.append(tf.cast(member.attr("quantiles"), tf.float64));
        points.append(tf.cast(tables[1], tf.float64));
        segments.append(tables[2]);
        offsets.append(py::make_tuple(row * (n + 1)));
        auto value = [&](py::handle scalar, py::handle dtype) {
            return py::make_tuple(tf.cast(scalar, dtype).attr("numpy")());
        };
        domain_min.append(value(member.attr("domain_min"), tf.float64));
        domain_max.append(value(member.attr("domain_max"), tf.float64));
        py::tuple ends = member.attr("_ends");
        lower_end.append(value(ends[0], engine));
        upper_end.append(value(ends[1], engine));
        ++row;
    }
    py::object concat = tf.tf.attr("concat");
    return py::make_tuple(members, tf.stack(search), concat(points, 0), concat(segments, 0),
                          tf.constant(offsets, py::arg("dtype") = tf.int32),
                          tf.constant(domain_min, py::arg("dtype") = tf.float64),
                          tf.constant(domain_max, py::arg("dtype") = tf.float64),
                          tf.constant(lower_end, py::arg("dtype") = engine),
                          tf.constant(upper_end, py::arg("dtype") = engine));
}

// The groups of two or more members, worked out on the first call.
py::list quantile_groups(py::handle self) {
    if (py::hasattr(self, "_quantile_groups")) return self.attr("_quantile_groups");
    encoding::EagerScope eager;  // the tables live outside any function being traced
    py::dict by_key;             // key -> members, in member order
    py::set seen;                // names read or written by the members so far
    for (py::handle member : self.attr("_transformers")) {
        py::object key = group_key(member);
        if (!key.is_none() && !seen.contains(member.attr("_col"))) {
            if (!by_key.contains(key)) by_key[key] = py::list();
            by_key[key].cast<py::list>().append(member);
        }
        for (py::handle name : member.attr("columns")) seen.add(name);
        for (py::handle name : member.attr("features")) seen.add(name);
    }
    py::list groups;
    for (auto item : by_key) {
        py::list members = py::reinterpret_borrow<py::list>(item.second);
        if (py::len(members) > 1) groups.append(group_tables(members));
    }
    set_plain(self, "_quantile_groups", groups);
    return groups;
}

// The features of one group's members, in member order: what each member's
// own call gives.  The output distribution maps each column's batch apart,
// as the member does (quantilemap.hpp: the normal quantile function's result
// may depend on an element's place in the batch).
py::list map_group(py::handle group, py::handle inputs) {
    const auto &tf = encoding::tf();
    py::tuple g = py::reinterpret_borrow<py::tuple>(group);
    py::list members = g[0];
    py::list rows;
    for (py::handle member : members) {
        py::object column = inputs[member.attr("_col")];
        rows.append(tf.cast(tf.cast(column, member.attr("quantiles").attr("dtype")), tf.float64));
    }
    py::object x = tf.stack(rows);
    py::object interpolated = encoding::forward_interpolation(x, x, g[1], g[2], g[3], g[4]);
    py::object p = tf.cast(interpolated, members[0].attr("_engine_dtype"));
    p = tf.where(tf.less_equal(x, g[5]), g[7], p);
    p = tf.where(tf.greater_equal(x, g[6]), g[8], p);
    py::list probabilities = tf.unstack(p, py::arg("num") = py::len(members));
    py::list features;
    for (size_t i = 0; i < py::len(members); ++i)
        features.append(members[i].attr("_map_distribution")(probabilities[i]));
    return features;
}

py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];
    py::object members = self.attr("_transformers");
    py::dict grouped;  // id of a member mapped in a group -> its feature
    for (py::handle group : quantile_groups(self)) {
        py::list group_members = py::reinterpret_borrow<py::tuple>(group)[0];
        py::list features = map_group(group, inputs);
        for (size_t i = 0; i < py::len(group_members); ++i)
            grouped[py::int_(reinterpret_cast<std::uintptr_t>(group_members[i].ptr()))] = features[i];
    }
    for (py::handle member : members) {
        py::int_ id(reinterpret_cast<std::uintptr_t>(member.ptr()));
        if (grouped.contains(id)) {
            // What the member's own layer call does first.
            if (!truthy(member.attr("built"))) member.attr("_maybe_build")(inputs);
            inputs[member.attr("_col")] = grouped[id];
            continue;
        }
        encoding::merge_into(inputs, member(inputs));
    }
    py::dict out;
    for (py::handle member : members) {
        for (py::handle name : member.attr("features")) {
            if (!out.contains(name)) out[name] = inputs[name];
        }
    }
    return out;
}

py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::dict d;
    d["__class__"] = py::type::handle_of(self).attr("__name__");
    d["columns"] = py::list(self.attr("columns"));
    d["features"] = py::list(self.attr("features"));
    py::dict members;
    for (py::handle member : self.attr("_transformers")) members[member.attr("name")] = member.attr("get_config")();
    d["transformers"] = members;
    return d;
}

py::object from_dict(const br::Args &a) {
    py::handle cls = a[0], d = a[1], inverse = a[2];
    encoding::check_config_tag(d, cls);
    py::dict registry = I->get_registry(I->Transformer);
    py::list members;
    for (py::handle config : d[py::str("transformers")].attr("values")()) {
        py::object member_cls = registry[config[py::str("__class__")]];
        members.append(member_cls.attr("from_dict")(config, inverse));
    }
    return I->cls(py::arg("transformers") = members);
}

py::object from_profileset(const br::Args &a) {
    py::handle profileset = a[1], inverse = a[2], quantile_distribution = a[3], model_overrides = a[4];
    py::dict by_column;  // column or indicator name -> its transformers, in build order
    if (!model_overrides.is_none()) {
        for (py::handle override_ : model_overrides) {
            py::object type = encoding::override_model_type(override_[py::str("type")]);
            if (!py::str("EnumerationModel").equal(type)) continue;
            // The enumeration model produces this column's values itself.
            py::object first = override_[py::str("columns")][py::int_(0)];
            py::list passed;
            passed.append(I->PassThroughTransformer.attr("from_meta")(profileset[first]));
            by_column[first] = passed;
        }
    }
    for (py::handle meta : profileset.attr("metas")) {
        py::object name = meta.attr("name");
        if (!by_column.contains(name)) {
            py::object factory = I->TransformerFactory(py::arg("quantile_distribution") = quantile_distribution);
            by_column[name] = factory.attr("get_transformer")(meta, inverse);
        }
        // An indicator column keeps its transformer also when its column is
        // passed through, so its missing values are modelled and restored.
        py::object gap = meta.attr("gapprofile");
        if (!gap.is_none()) {
            py::object factory = I->TransformerFactory(py::arg("quantile_distribution") = quantile_distribution);
            by_column[gap.attr("name")] = factory.attr("get_transformer")(gap, inverse);
        }
    }
    py::list members;
    for (auto item : by_column)
        for (py::handle member : item.second) members.append(member);
    return I->cls(members);
}

// Pickles as its members (each pickles as its config and direction): Spark
// ships the forward collection to its executors.
py::object reduce(const br::Args &a) {
    py::handle self = a[0];
    return py::make_tuple(py::type::handle_of(self), py::make_tuple(encoding::new_list(self.attr("_transformers"))));
}

}  // namespace

VANTOREL_MODULE(encoderset, m) {
    br::Module mod(m);
    I = new Imports;
    encoding::tf();
    py::object Layer = py::module_::import("tensorflow").attr("keras").attr("layers").attr("Layer");
    I->Transformer = py::module_::import("vantorel3.transformer.transformer").attr("Transformer");
    I->TransformerFactory = py::module_::import("vantorel3.transformer.encodermaker").attr("TransformerFactory");
    I->PassThroughTransformer =
        py::module_::import("vantorel3.transformer.transformers.identityencoder").attr("PassThroughTransformer");
    I->QuantileTransformer =
        py::module_::import("vantorel3.transformer.transformers.rankencoder").attr("QuantileTransformer");
    I->MetaCollection = py::module_::import("vantorel3.meta.profileset").attr("MetaCollection");
    I->get_registry = py::module_::import("vantorel3.utils.typehelpers").attr("get_registry");
    m.attr("Transformer") = I->Transformer;
    m.attr("TransformerFactory") = I->TransformerFactory;
    m.attr("PassThroughTransformer") = I->PassThroughTransformer;
    m.attr("MetaCollection") = I->MetaCollection;

    br::ClassBuilder b(mod, "TransformerCollection", py::make_tuple(Layer));
    b.doc("The transformers of a table, in one fixed order, applied as one layer to a dictionary of tensors.");
    b.method("__init__", {"self", "transformers"}, init);
    b.property("transformers", transformers, nullptr, "A new list of the members, in order.");
    b.property(
        "columns", [](const br::Args &a) -> py::object { return union_of(a[0], "columns"); }, nullptr,
        "The set of the members' columns.");
    b.property(
        "features", [](const br::Args &a) -> py::object { return union_of(a[0], "features"); }, nullptr,
        "The set of the members' features.");
    b.method("call", {"self", br::arg("inputs").is(&PyDict_Type), br::varargs(), br::varkw()}, call,
             "Applies every member in order to the dictionary and returns the members' features, in member order.");
    b.method("get_config", {"self"}, get_config);
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type), "inverse"}, from_dict,
                  "Rebuilds a collection from its config, every member in the direction given.");
    b.classmethod("from_profileset",
                  {"cls", "profileset", br::arg("inverse").def(py::bool_(false)),
                   br::arg("quantile_distribution").is(&PyUnicode_Type).def(py::str("normal")),
                   br::arg("model_overrides").is_optional(&PyList_Type).def_none()},
                  from_profileset, "Builds the forward or inverse collection of a table from its metas.");
    b.method("__reduce__", {"self"}, reduce);
    I->cls = b.build();
}
