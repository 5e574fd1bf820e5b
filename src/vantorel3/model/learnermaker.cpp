// ModelFactory: assigns every column of a meta collection to one model
// (overrides first, then inferred sampling and enumeration models, then one
// default model over the rest) and builds the model collection.
#include <vantorel/bridge.hpp>

#include "vantorel3/model/_shared/learner_support.hpp"
#include "vantorel3/transformer/_shared/overrides.hpp"

#include <cmath>
#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using vantorel::model::item;
using vantorel::bridge::truthy;

namespace {

// Handles to the Python classes and helpers this module calls. The module init fills them once,
// and every function below reads them through imp.
struct Imports {
    py::object np, AffineMeta, CategoricalMeta, ConstantMeta, Meta, MetaCollection, Model, ModelCollection,
        DeepTableModelSchema, EnumerationModelSchema, ModelSchema, SamplingModelSchema, get_registry;
};
Imports *imp = nullptr;

// Wraps a subset of metas in a new MetaCollection that keeps the whole table's row count, so every
// model sees num_rows of the full dataset, not just of its own columns.
py::object sub_collection(const py::list &metas, py::handle num_rows) {
    return imp->MetaCollection(py::arg("metas") = metas, py::arg("num_rows") = num_rows);
}

// The entries of a follow the __init__ signature registered below: self, default_model_type,
// default_model_kwargs, max_deep_categories, category_threshold_multiplier.
py::object init(const br::Args &a) {
    py::handle self = a[0], model_type = a[1], model_kwargs = a[2], max_deep = a[3], multiplier = a[4];
    // PyNumber_Float turns an int multiplier such as 3 into 3.0. It raises TypeError for a value
    // with no float form before any attribute is set.
    py::object as_float = py::reinterpret_steal<py::object>(PyNumber_Float(multiplier.ptr()));
    if (!as_float) throw py::error_already_set();
    br::check_exact(model_kwargs, &PyDict_Type, "default_model_kwargs", true);
    br::check_exact(max_deep, &PyLong_Type, "max_deep_categories");
    self.attr("default_model_type") = model_type;
    // A non-empty dictionary is shared with the caller; an empty one is not.
    self.attr("default_model_kwargs") =
        (model_kwargs.is_none() || py::len(model_kwargs) == 0) ? py::dict() : py::reinterpret_borrow<py::dict>(model_kwargs);
    self.attr("max_deep_categories") = max_deep;
    self.attr("category_threshold_multiplier") = as_float;
    return py::none();
}

py::object from_profileset(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], overrides = a[2];
    py::dict metas_dict;
    // A fresh dict keyed by column name, in the collection's order. The deletions below shrink
    // only this dict, never the profile set, and a later meta with a repeated name replaces the
    // earlier one.
    for (py::handle meta : profileset.attr("metas")) metas_dict[meta.attr("name")] = meta;
    // None and an empty list both mean no overrides.
    py::list given = (overrides.is_none() || py::len(overrides) == 0) ? py::list()
                                                                      : py::reinterpret_borrow<py::list>(overrides);
    py::object num_rows = profileset.attr("num_rows");
    py::object deletion = self.attr("_meta_dict_deletion");

    // The stage order matters: deletion removes every column a stage's models claim before the
    // next stage runs, so inferred and default models only see columns the earlier stages left.
    py::object override_models = self.attr("get_override_models")(
        py::arg("model_overrides") = given, py::arg("metas_dict") = metas_dict, py::arg("num_rows") = num_rows);
    deletion(override_models, metas_dict);
    py::object inferred = self.attr("get_inferred_models")(py::arg("metas_dict") = metas_dict,
                                                           py::arg("num_rows") = num_rows);
    deletion(inferred, metas_dict);
    py::object fallback =
        self.attr("get_default_model")(py::arg("metas_dict") = metas_dict, py::arg("num_rows") = num_rows);

    // Models come back in stage order: overrides, then inferred, then the default model when there
    // is one.
    py::list out;
    for (py::object part : {override_models, inferred, fallback})
        for (py::handle model : part) out.append(model);
    return out;
}

// Static helper that removes from metas_dict the name of every column that each model's profile
// set covers.
py::object meta_dict_deletion(const br::Args &a) {
    py::handle models = a[0], metas_dict = a[1];
    for (py::handle model : models)
        for (py::handle meta : model.attr("profileset").attr("metas"))
            if (PyDict_DelItem(metas_dict.ptr(), py::object(meta.attr("name")).ptr()) < 0) throw py::error_already_set();
    return py::none();
}

// The schema class an override's "type" names.  A configuration names a
// schema; a value that is not a name must be a schema class itself.
py::object schema_class(py::handle type, const py::dict &table) {
    // A string is looked up in the table of registered literals, and any other value must be a
    // class deriving from ModelSchema. PyObject_IsSubclass returns 0 for no and -1 on error, and
    // both end in the TypeError.
    if (PyUnicode_Check(type.ptr())) return item(table, type);
    if (PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), imp->ModelSchema.ptr()) == 1)
        return py::reinterpret_borrow<py::object>(type);
    br::raise_type_error("A model override's type must be the name of a model or a ModelSchema subclass, got " +
                         br::repr(type) + ".");
}

py::object get_override_models(const br::Args &a) {
    py::handle overrides = a[1], metas_dict = a[2], num_rows = a[3];
    // Type literal to schema class, over every schema defined at this moment.
    py::dict table;
    // get_registry is called on every call, so schemas registered after module load are found too.
    // Each registered class is keyed by the literal encoding::override_model_type gives for it.
    for (auto entry : py::dict(imp->get_registry(imp->ModelSchema)))
        table[encoding::override_model_type(entry.second)] = entry.second;

    py::list models;
    for (py::handle given : overrides) {
        // A copy: the caller's override stays as it was.
        py::dict override_;
        override_.attr("update")(given);
        py::list metas;
        // Every listed column is looked up in metas_dict, which at this point still holds every
        // column of the profile set.
        for (py::handle name : br::get_key(override_, "columns")) metas.append(item(metas_dict, name));
        py::object profileset = sub_collection(metas, num_rows);
        // pop is called without a default, so an override with no "type" key raises KeyError.
        py::object schema_cls = schema_class(override_.attr("pop")("type"), table);
        py::object columns = override_.attr("pop")("columns");
        py::dict fields;
        fields["columns"] = columns;
        // After both pops, the keys left over are passed as schema fields after columns. For
        // example {"type": T, "columns": ["a"], "k": 1} gives schema_cls(columns=["a"], k=1).
        for (auto entry : override_) fields[entry.first] = entry.second;
        py::object schema = schema_cls(**fields);
        // Each override model is built on the sub-collection of just its listed columns, in the
        // listed order.
        models.append(schema.attr("get_model")(py::arg("profileset") = profileset));
    }
    return models;
}

py::object get_inferred_models(const br::Args &a) {
    py::handle self = a[0], metas_dict = a[1], num_rows = a[2];
    py::list models;
    // Each remaining column is judged alone. The dict is only read here; from_profileset removes
    // the claimed names after this returns.
    for (auto entry : py::reinterpret_borrow<py::dict>(metas_dict)) {
        py::handle name = entry.first, meta = entry.second;
        py::list one;
        one.append(meta);
        py::list columns;
        columns.append(name);
        // Categorical is tested first. A column matching neither branch is left for the default
        // model.
        if (py::isinstance(meta, imp->CategoricalMeta) &&
            truthy(self.attr("_use_drawlearner")(meta, num_rows))) {
            py::object schema = imp->SamplingModelSchema(py::arg("columns") = columns);
            models.append(schema.attr("get_model")(py::arg("profileset") = sub_collection(one, num_rows)));
        } else if (py::isinstance(meta, imp->AffineMeta) &&
                   truthy(self.attr("_use_tallylearner")(meta))) {
            py::object min_value = meta.attr("min_value");
            // A falsy min_value, such as None or 0, starts the sequence at 0.
            py::object start = truthy(min_value) ? min_value : py::object(py::int_(0));
            // Only the first interval is used; _use_tallylearner has already required exactly one.
            py::object step = py::list(meta.attr("intervals"))[0];
            // A column that counts down starts at its largest value, so the
            // sequence stays inside the observed range.
            if (step < py::int_(0)) start = start - step * (py::reinterpret_borrow<py::object>(num_rows) - py::int_(1));
            py::object schema = imp->EnumerationModelSchema(py::arg("columns") = columns, py::arg("start") = start,
                                                            py::arg("step") = step);
            models.append(schema.attr("get_model")(py::arg("profileset") = sub_collection(one, num_rows)));
        }
    }
    return models;
}

// Sampling is chosen when the category count exceeds max(max_deep_categories, multiplier *
// ln(num_rows)). With the defaults 10 and 2.5 and 1000 rows, 2.5 * ln 1000 is about 17.3, so a
// column needs 18 or more categories.
py::object use_drawlearner(const br::Args &a) {
    py::handle self = a[0], meta = a[1], num_rows = a[2];
    // PyLong_AsDouble raises OverflowError for ints beyond the double range. Since -1.0 is also a
    // legal result, PyErr_Occurred tells the two apart.
    double rows = PyLong_AsDouble(num_rows.ptr());
    if (rows == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double multiplier = py::float_(self.attr("category_threshold_multiplier")).cast<double>();
    double floor = py::float_(self.attr("max_deep_categories")).cast<double>();
    // For num_rows 0, log gives -inf, so the threshold falls back to the floor.
    double scaled = multiplier * std::log(rows);
    double threshold = scaled > floor ? scaled : floor;
    double categories = static_cast<double>(py::len(meta.attr("categories")));
    return py::bool_(categories > threshold);
}

// Static: true only for a meta with exactly one interval and no gap profile. None intervals means
// there is no sequence.
py::object use_tallylearner(const br::Args &a) {
    py::handle meta = a[0];
    py::object intervals = meta.attr("intervals");
    if (intervals.is_none()) return py::bool_(false);
    return py::bool_(py::len(intervals) == 1 && meta.attr("gapprofile").is_none());
}

// Columns that need no model: constant, with no missing values to draw.
bool nothing_to_learn(py::handle meta) {
    return py::isinstance(meta, imp->ConstantMeta) && meta.attr("gapprofile").is_none();
}

py::object get_default_model(const br::Args &a) {
    py::handle self = a[0], metas_dict = a[1], num_rows = a[2];
    // Borrowed, not copied: this is the caller's dict after both deletions.
    py::dict remaining = py::reinterpret_borrow<py::dict>(metas_dict);
    bool needed = false;
    // If every remaining column is constant with no missing values, no default model is built and
    // those columns get no model at all. If even one column needs a model, all remaining columns,
    // constants included, go into the single default model.
    for (auto entry : remaining) needed = needed || !nothing_to_learn(entry.second);
    if (!needed) return py::list();  // also when nothing remains

    py::list names, metas;
    for (auto entry : remaining) {
        names.append(entry.first);
        metas.append(entry.second);
    }
    py::object profileset = sub_collection(metas, num_rows);
    py::dict extra = self.attr("default_model_kwargs");
    // columns is always set from the remaining names, so a kwargs dict that also carries it is
    // rejected the way a repeated keyword in a call would be.
    if (extra.contains("columns")) {
        // The interpreter's own wording for a keyword given twice.
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function",
                     py::str("columns").ptr());
        throw py::error_already_set();
    }
    py::dict fields;
    fields["columns"] = names;
    for (auto entry : extra) fields[entry.first] = entry.second;
    // default_model_type is called as a schema class, with columns first and then the stored
    // kwargs.
    py::object schema = self.attr("default_model_type")(**fields);
    py::list out;
    out.append(schema.attr("get_model")(py::arg("profileset") = profileset));
    return out;
}

// The ModelCollection init rejects two models that cover the same column tuple.
py::object build_learnerset(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], overrides = a[2];
    py::object models =
        self.attr("from_profileset")(py::arg("profileset") = profileset, py::arg("model_overrides") = overrides);
    return imp->ModelCollection(py::arg("models") = models);
}

}  // namespace

// Imports every dependency once, keeps the handles in imp and publishes them as module attributes,
// then defines ModelFactory.
VANTOREL_MODULE(learnermaker, m) {
    br::Module mod(m);
    py::module_ np = py::module_::import("numpy");
    py::module_ schemas = py::module_::import("vantorel3.model.models.learnerspec");
    imp = new Imports{
        np,
        py::module_::import("vantorel3.meta.metas.numericprofile").attr("AffineMeta"),
        py::module_::import("vantorel3.meta.metas.labelprofile").attr("CategoricalMeta"),
        py::module_::import("vantorel3.meta.metas.fixedprofile").attr("ConstantMeta"),
        py::module_::import("vantorel3.meta.meta").attr("Meta"),
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.model.model").attr("Model"),
        py::module_::import("vantorel3.model.learnerset").attr("ModelCollection"),
        schemas.attr("DeepTableModelSchema"),
        schemas.attr("EnumerationModelSchema"),
        schemas.attr("ModelSchema"),
        schemas.attr("SamplingModelSchema"),
        py::module_::import("vantorel3.utils.typehelpers").attr("get_registry"),
    };
    // Republishes each imported handle on the module under its own name.
    for (auto [name, value] : std::initializer_list<std::pair<const char *, py::object *>>{
             {"np", &imp->np},
             {"AffineMeta", &imp->AffineMeta},
             {"CategoricalMeta", &imp->CategoricalMeta},
             {"ConstantMeta", &imp->ConstantMeta},
             {"Meta", &imp->Meta},
             {"MetaCollection", &imp->MetaCollection},
             {"Model", &imp->Model},
             {"ModelCollection", &imp->ModelCollection},
             {"DeepTableModelSchema", &imp->DeepTableModelSchema},
             {"EnumerationModelSchema", &imp->EnumerationModelSchema},
             {"ModelSchema", &imp->ModelSchema},
             {"SamplingModelSchema", &imp->SamplingModelSchema},
             {"get_registry", &imp->get_registry}})
        m.attr(name) = *value;

    PyTypeObject *Int = &PyLong_Type, *Dict = &PyDict_Type, *List = &PyList_Type;
    br::ClassBuilder b(mod, "ModelFactory", py::tuple());
    b.doc("Assigns every column of a meta collection to exactly one model and builds the models.\n\n"
          "Model overrides come first; then a SamplingModel for every categorical column with more\n"
          "categories than max(max_deep_categories, category_threshold_multiplier * ln(num_rows)) and an\n"
          "EnumerationModel for every integer column that is an arithmetic sequence without missing\n"
          "values; then one default model over the remaining columns.");
    // Defaults: DeepTableModelSchema as the default type, no kwargs, a floor of 10 categories and
    // a multiplier of 2.5.
    b.method("__init__",
             {"self", br::arg("default_model_type").def(imp->DeepTableModelSchema),
              br::arg("default_model_kwargs").def_none(), br::arg("max_deep_categories").def(py::int_(10)),
              br::arg("category_threshold_multiplier").def(py::float_(2.5))},
             init);
    b.method("from_profileset", {"self", "profileset", br::arg("model_overrides").is_optional(List).def_none()},
             from_profileset, "The models of the meta collection: override models, inferred models, default model.");
    // A static method with no self; the arg specs require models to be a list and metas_dict a
    // dict.
    b.staticmethod("_meta_dict_deletion", {br::arg("models").is(List), br::arg("metas_dict").is(Dict)},
                   meta_dict_deletion);
    b.method("get_inferred_models", {"self", br::arg("metas_dict").is(Dict), br::arg("num_rows").is(Int)},
             get_inferred_models, "Sampling and enumeration models for the columns that call for them.");
    b.method("_use_drawlearner", {"self", "meta", br::arg("num_rows").is(Int)}, use_drawlearner);
    b.staticmethod("_use_tallylearner", {"meta"}, use_tallylearner);
    b.method("get_override_models",
             {"self", br::arg("model_overrides").is(List), br::arg("metas_dict").is(Dict), br::arg("num_rows").is(Int)},
             get_override_models,
             "The models the overrides ask for.  The override dictionaries are read, never changed.");
    b.method("get_default_model", {"self", br::arg("metas_dict").is(Dict), br::arg("num_rows").is(Int)},
             get_default_model,
             "A list holding the default model over the remaining columns; empty when no column needs one.");
    b.method("build_learnerset", {"self", "profileset", br::arg("model_overrides").is_optional(List).def_none()},
             build_learnerset, "The ModelCollection of the meta collection's models.");
    b.build();
}
