// The model schemas: validated records (pydantic 1.x) that describe one model
// of the synthesizer, as a model override does, and build it.
#include <vantorel/bridge.hpp>

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Python objects imported once by the module init body; every helper below reads them through
// `imp`, so none of them may run before that init has filled it.
struct Imports {
    py::object pydantic, typing, engines, Layer, DeepTableModel, EnumerationModel, SamplingModel, MetaCollection, Model;
};
// Stays null until the module init body assigns it. Any helper called earlier would dereference
// null.
Imports *imp = nullptr;

// The engine classes a configuration may name: the Keras layers that the
// engines package exports.  A configuration names one of them; it never
// chooses other code.
py::list engine_names() {
    py::list names;
    // Lists every name exported by the engines package and filters it on each call, so an engine
    // added to that package becomes allowed without any change here.
    for (py::handle name : br::builtin("dir")(imp->engines)) {
        // `rfind('_', 0) == 0` is a starts-with test, so private names such as `_helper` or
        // `__all__` are skipped before any attribute is read.
        if (br::str(name).rfind('_', 0) == 0) continue;
        py::object value = imp->engines.attr(name);
        // Keeps only classes that subclass the Keras `Layer` and whose own `__name__` equals the
        // exported name. An alias, such as class `HighDimEngine` exported as `Default`, is left
        // out, so an allowed name always resolves to a class of that same name.
        if (PyType_Check(value.ptr()) && PyObject_IsSubclass(value.ptr(), imp->Layer.ptr()) == 1 &&
            py::str(value.attr("__name__")).equal(name))
            names.append(name);
    }
    return names;
}

py::object engine_class(py::handle name) {
    // Recomputed on each lookup, so validation and building see the same list of names.
    py::list allowed = engine_names();
    // The type check comes first, so a non-string value such as `3` is rejected with the same
    // ValueError before the membership test. The message lists the allowed names joined by ", ".
    if (!PyUnicode_Check(name.ptr()) || !allowed.contains(name))
        br::raise_value_error("Unknown engine " + br::repr(name) + ". Allowed engines: " +
                              br::str(py::str(", ").attr("join")(allowed)) + ".");
    return imp->engines.attr(name);
}

// ---------------------------------------------------------------- ModelSchema

py::object validate_columns_unique(const br::Args &a) {
    py::handle cls = a[0], columns = a[1];
    // Detects duplicates by comparing the size of the set with the length of the list. For
    // example, `["a", "b", "a"]` gives 2 against 3 and raises a ValueError that names the record
    // class and repeats the list.
    if (py::len(py::set(py::reinterpret_borrow<py::object>(columns))) != py::len(columns))
        br::raise_value_error("Got repeated column names in Model " + br::str(cls.attr("__name__")) + ". Got " +
                              br::repr(columns) + ".");
    // Returns the same list unchanged, so the validator never reorders the columns.
    return py::reinterpret_borrow<py::object>(columns);
}

py::object get_subclasses(const br::Args &a) {
    py::handle cls = a[0];
    // `__subclasses__` gives only direct subclasses, so a subclass of a subclass is not included.
    return py::tuple(cls.attr("__subclasses__")());
}

py::object base_config(py::handle model, py::handle profileset) {
    py::list columns;
    // Walks the built model's own profileset keys and keeps those also present in `profileset`, in
    // the model's order. For example, model keys a, b, c against profileset keys c, a give `["a",
    // "c"]`.
    for (py::handle name : model.attr("profileset").attr("keys")()) {
        // `PySequence_Contains` returns -1 when the comparison raises, and that Python error is
        // rethrown. Note that `profileset.keys()` is fetched again for every column.
        int present = PySequence_Contains(py::object(profileset.attr("keys")()).ptr(), name.ptr());
        if (present < 0) throw py::error_already_set();
        if (present) columns.append(name);
    }
    py::dict config;
    config["columns"] = columns;
    // `type` is the class name of the built model, the same string the subclass records fix as
    // their Literal `type`.
    config["type"] = py::type::of(model).attr("__name__");
    config["name"] = model.attr("name");
    return config;
}

// ------------------------------------------------------------ concrete records

py::object deep_get_model(const br::Args &a) {
    py::handle self = a[0], profileset = a[1];
    // The stored engine is only a name. It is checked again here and its class is instantiated
    // with no arguments, so any engine named in a record must be constructible without parameters.
    py::object engine = engine_class(self.attr("engine"))();
    return imp->DeepTableModel(py::arg("profileset") = profileset, py::arg("engine") = engine,
                               py::arg("name") = self.attr("name"));
}

py::object deep_get_config(const br::Args &a) {
    py::handle model = a[0], profileset = a[1];
    py::object config = base_config(model, profileset);
    // Records the class name of the built model's engine object, which is the form
    // `validate_engine` accepts back, as long as that class is exported by the engines package.
    config["engine"] = py::type::of(model.attr("engine")).attr("__name__");
    return config;
}

py::object validate_engine(const br::Args &a) {
    py::handle engine = a[1];
    // None passes without a lookup. Any other value must be an allowed engine name, or
    // `engine_class` raises a ValueError. The value is returned unchanged.
    if (!engine.is_none()) engine_class(engine);
    return py::reinterpret_borrow<py::object>(engine);
}

py::object enumeration_get_model(const br::Args &a) {
    py::handle self = a[0], profileset = a[1];
    // `start` and `step` pass straight from the record. With the defaults of 1 and 1, the sequence
    // runs 1, 2, 3 and so on.
    return imp->EnumerationModel(py::arg("profileset") = profileset, py::arg("start") = self.attr("start"),
                                 py::arg("step") = self.attr("step"), py::arg("name") = self.attr("name"));
}

py::object enumeration_get_config(const br::Args &a) {
    py::handle model = a[0], profileset = a[1];
    py::object config = base_config(model, profileset);
    config["start"] = model.attr("start");
    config["step"] = model.attr("step");
    return config;
}

// Only the name and the meta collection are passed. SamplingModelSchema defines no `get_config` of
// its own, so it takes the base one: columns, type and name.
py::object sampling_get_model(const br::Args &a) {
    py::handle self = a[0], profileset = a[1];
    return imp->SamplingModel(py::arg("profileset") = profileset, py::arg("name") = self.attr("name"));
}

// `typing.Literal["X"]` lets the `type` field accept only that exact string, so a record of one
// subclass cannot carry another subclass's type name.
py::object literal(const char *value) { return imp->typing.attr("Literal")[py::str(value)]; }

}  // namespace

VANTOREL_MODULE(learnerspec, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::module_ tf = py::module_::import("tensorflow");
    // All imports happen before any class is built. If tensorflow or any of the packages fails to
    // import, the exception leaves this module uninitialised.
    imp = new Imports{
        py::module_::import("pydantic"),
        typing,
        py::module_::import("vantorel3.layer.engines"),
        tf.attr("keras").attr("layers").attr("Layer"),
        py::module_::import("vantorel3.model.models.neurallearner").attr("DeepTableModel"),
        py::module_::import("vantorel3.model.models.tallylearner").attr("EnumerationModel"),
        py::module_::import("vantorel3.model.models.drawlearner").attr("SamplingModel"),
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.model.model").attr("Model"),
    };
    // Re-exported as attributes of this module, so Python code can reach these classes through it.
    m.attr("engines") = imp->engines;
    m.attr("DeepTableModel") = imp->DeepTableModel;
    m.attr("EnumerationModel") = imp->EnumerationModel;
    m.attr("SamplingModel") = imp->SamplingModel;
    m.attr("MetaCollection") = imp->MetaCollection;
    m.attr("Model") = imp->Model;

    py::module_ builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), int_type = builtins.attr("int");
    py::object Optional = typing.attr("Optional"), List = typing.attr("List");

    // ModelSchema.  Its one configuration entry keeps the native methods out
    // of the record's fields (pydantic leaves only Python functions alone).
    py::object native_function = br::native_function_type();
    py::dict config_entries;
    config_entries["keep_untouched"] = py::make_tuple(native_function);
    // The Config class is created by calling `type(name, bases, dict)` with no bases, which is the
    // same as writing a plain nested `class Config`.
    py::object Config = br::type_object()(py::str("Config"), py::tuple(), config_entries);

    py::object ABC = py::module_::import("abc").attr("ABC");
    // The record is both an abstract base class and a pydantic model.
    br::ClassBuilder base(mod, "ModelSchema", py::make_tuple(ABC, imp->pydantic.attr("BaseModel")));
    base.doc("A model of the synthesizer as a model override describes it: its columns, its name and its\n"
             "type (the class name of the model), and the parameters of that type.");
    base.annotation("columns", List[str_type]);
    // In pydantic 1.x an ellipsis default makes `columns` required: a record built without it
    // fails validation.
    base.attr("columns", br::field(py::ellipsis(), "List of columns to be modelled"));
    base.annotation("name", Optional[str_type]);
    // `name` defaults to None, which the built models' constructors are given as is.
    base.attr("name", br::field(py::none(), "Name of the model"));
    base.annotation("type", str_type);
    // At the base, `type` is a plain str with the default "Model"; each subclass narrows it to its
    // own Literal.
    base.attr("type", py::str("Model"));
    base.attr("Config", Config);
    base.attr("validate_columns_unique",
              br::field_check(base.function("validate_columns_unique", {"cls", "v"}, validate_columns_unique),
                              "columns", true));
    base.classmethod("get_subclasses", {"cls"}, get_subclasses,
                     "The direct subclasses of the record, in the order in which they were defined.");
    // `get_model` is abstract here. Each concrete record below supplies its own version, which
    // builds its model class over `profileset`.
    base.abstract("get_model", {"self", "profileset"}, true, "Builds the model over the given meta collection.");
    // The base `get_config` is static and takes a built model, not a record, so it can describe
    // any model that has `profileset`, `name` and a class name.
    py::object base_get_config = base.staticmethod(
        "get_config", {"model", "profileset"},
        [](const br::Args &a) -> py::object { return base_config(a[0], a[1]); },
        "Describes a built model as a model override, restricted to the columns of `profileset`.");
    py::object ModelSchema = base.build();
    (void)base_get_config;

    // DeepTableModelSchema.
    py::dict deep_entries;
    deep_entries["arbitrary_types_allowed"] = true;
    // The subclass gets its own Config. In pydantic 1.x a subclass Config is merged with its
    // parent's, so the base `keep_untouched` setting still applies here.
    py::object DeepConfig = br::type_object()(py::str("Config"), py::tuple(), deep_entries);
    br::ClassBuilder deep(mod, "DeepTableModelSchema", py::make_tuple(ModelSchema));
    deep.doc("Describes and builds a DeepTableModel around the latent engine named by `engine`.");
    // Narrows the inherited `type` field to the Literal "DeepTableModel" with a matching default.
    deep.annotation("type", literal("DeepTableModel"));
    deep.attr("type", py::str("DeepTableModel"));
    deep.annotation("engine", Optional[str_type]);
    // The default engine is the name "HighDimEngine", a string that `get_model` resolves through
    // the engines package.
    deep.attr("engine", py::str("HighDimEngine"));
    deep.attr("Config", DeepConfig);
    deep.attr("validate_engine",
              br::field_check(deep.function("validate_engine", {"cls", "v"}, validate_engine), "engine", true));
    // The concrete `get_model` and `get_config` replace the base ones for this record.
    deep.method("get_model", {"self", "profileset"}, deep_get_model);
    deep.staticmethod("get_config", {"model", "profileset"}, deep_get_config);
    deep.build();

    // EnumerationModelSchema.
    br::ClassBuilder enumeration(mod, "EnumerationModelSchema", py::make_tuple(ModelSchema));
    enumeration.doc("Describes and builds an EnumerationModel: the sequence start, start + step, ...");
    enumeration.annotation("type", literal("EnumerationModel"));
    enumeration.attr("type", py::str("EnumerationModel"));
    enumeration.annotation("start", int_type);
    // `start` and `step` are plain ints with the default 1. Per the class doc, start 5 and step 3
    // would describe 5, 8, 11, and so on.
    enumeration.attr("start", py::int_(1));
    enumeration.annotation("step", int_type);
    enumeration.attr("step", py::int_(1));
    enumeration.method("get_model", {"self", "profileset"}, enumeration_get_model);
    enumeration.staticmethod("get_config", {"model", "profileset"}, enumeration_get_config);
    enumeration.build();

    // SamplingModelSchema.
    br::ClassBuilder sampling(mod, "SamplingModelSchema", py::make_tuple(ModelSchema));
    // Adds no fields beyond the inherited columns, name and type.
    sampling.doc("Describes and builds a SamplingModel over one categorical column.");
    sampling.annotation("type", literal("SamplingModel"));
    sampling.attr("type", py::str("SamplingModel"));
    sampling.method("get_model", {"self", "profileset"}, sampling_get_model);
    sampling.build();
}
