// TransformerCollection: the transformers of a whole table in one fixed
// order, applied as one Keras layer to a dictionary of tensors.  Built for
// one direction from a meta collection; the forward collection maps every
// training batch, the inverse collection every sampled batch.
#include "vantorel3/transformer/_shared/encoding.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using encoding::set_plain;

namespace {

struct Imports {
    py::object Transformer, TransformerFactory, PassThroughTransformer, MetaCollection, get_registry;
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

py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];
    py::object members = self.attr("_transformers");
    for (py::handle member : members) encoding::merge_into(inputs, member(inputs));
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
            if (!py::str("EnumerationModel").equal(override_[py::str("type")])) continue;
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
