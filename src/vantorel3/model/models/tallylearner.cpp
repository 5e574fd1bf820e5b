// EnumerationModel: one integer column emitted as an arithmetic sequence
// start, start + step, ..., learnt from nothing.
#include <vantorel/bridge.hpp>

#include "vantorel3/model/_shared/learner_support.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using vantorel::model::name_or;

namespace {

// Holds the Python objects imported once when the module loads. Every function below reads them
// through imp, so none of them may run before the module body has filled it.
struct Imports {
    py::object tf, ColumnType, fieldkind_to_tf_type_map, AffineMeta, MetaCollection, Model, assert_config;
};
// Set in the module body and never deleted, so the references it holds stay alive for the rest of
// the process.
Imports *imp = nullptr;

constexpr const char *kDefaultName = "EnumerationModel";

// True when observed_dtype compares equal to ColumnType.INTEGER or ColumnType.LONG. A comparison
// that raises in Python is rethrown as error_already_set rather than read as false.
bool observed_integer(py::handle meta) {
    py::object observed = meta.attr("observed_dtype");
    for (const char *kind : {"INTEGER", "LONG"}) {
        int same = PyObject_RichCompareBool(observed.ptr(), imp->ColumnType.attr(kind).ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return true;
    }
    return false;
}

py::object init(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], start = a[2], step = a[3], name = a[4];
    imp->Model.attr("__init__")(self, py::arg("profileset") = profileset, py::arg("name") = name_or(name, kDefaultName));
    py::list metas = profileset.attr("metas");
    // These checks run only while assertions are enabled. The lines after the block read metas[0]
    // either way.
    if (br::assertions_enabled()) {
        if (py::len(metas) != 1) br::raise_assertion("EnumerationModel only supports single columns.");
        py::object only = metas[0];
        if (!py::isinstance(only, imp->AffineMeta) || !observed_integer(only))
            br::raise_assertion("EnumerationModel only supports integers.");
        // The step is turned into a Python int before the comparison, so any int-like value equal
        // to zero is refused.
        if (py::int_(py::reinterpret_borrow<py::object>(step)).equal(py::int_(0)))
            br::raise_assertion("EnumerationModel does not support step=0.");
    }
    py::object meta = metas[0];
    self.attr("meta") = meta;
    // The TensorFlow dtype is looked up once from the observed dtype here, and sample reuses it
    // for every draw.
    self.attr("dtype") = imp->fieldkind_to_tf_type_map[meta.attr("observed_dtype")];
    self.attr("start") = start;
    self.attr("step") = step;
    return py::none();
}

py::object cols(const br::Args &a) {
    py::handle self = a[0];
    py::list out;
    out.append(self.attr("meta").attr("name"));
    return out;
}

// Used for both fit and fit_spark. Nothing is learnt, and the model itself comes back.
py::object unchanged(const br::Args &a) { return py::reinterpret_borrow<py::object>(a[0]); }

// For example, start 1, step 1 and num_rows 3 give limit 4, and tf.range yields 1, 2, 3. With
// start 10 and step -2, the limit is 4 and the values are 10, 8, 6.
py::object sample(const br::Args &a) {
    py::handle self = a[0], num_rows = a[1];
    py::object start = self.attr("start"), step = self.attr("step");
    // Python integers: the limit is exact however large the sequence.
    py::object limit = start + step * py::reinterpret_borrow<py::object>(num_rows);
    // tf.range stops before limit, so exactly num_rows values come out for a positive or a
    // negative step.
    py::object values = imp->tf.attr("range")(py::arg("start") = start, py::arg("limit") = limit,
                                              py::arg("delta") = step, py::arg("dtype") = self.attr("dtype"));
    py::dict out;
    out[self.attr("meta").attr("name")] = values;
    return out;
}

// Keeps the class name for assert_config to match, and the profileset's own config so that
// from_config can rebuild it through MetaCollection.from_dict.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::dict config;
    config["__class__"] = py::type::of(self).attr("__name__");
    config["profileset"] = self.attr("profileset").attr("get_config")();
    config["start"] = self.attr("start");
    config["step"] = self.attr("step");
    config["name"] = self.attr("name");
    return config;
}

py::object from_config(const br::Args &a) {
    py::handle cls = a[0], config = a[1];
    // The dictionary is checked against cls before any of its keys are read.
    imp->assert_config(config, cls);
    py::object profileset = imp->MetaCollection.attr("from_dict")(br::get_key(config, "profileset"));
    py::object start = br::get_key(config, "start");
    py::object step = br::get_key(config, "step");
    // A config written without a name rebuilds a model with the default name.
    py::object name = config.attr("get")("name");
    return py::reinterpret_borrow<py::object>(cls)(py::arg("profileset") = profileset, py::arg("start") = start,
                                                   py::arg("step") = step, py::arg("name") = name);
}

}  // namespace

// Every dependency is imported here, once. If one of them cannot be imported, importing this
// module fails.
VANTOREL_MODULE(tallylearner, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::module_ fieldkind = py::module_::import("vantorel3.fieldkind");
    imp = new Imports{
        tf,
        fieldkind.attr("ColumnType"),
        fieldkind.attr("fieldkind_to_tf_type_map"),
        py::module_::import("vantorel3.meta.metas.numericprofile").attr("AffineMeta"),
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.model.model").attr("Model"),
        py::module_::import("vantorel3.utils.typehelpers").attr("assert_dict_is_config_for_class"),
    };
    // The imported objects are also set as attributes of this module.
    m.attr("tf") = tf;
    m.attr("ColumnType") = imp->ColumnType;
    m.attr("fieldkind_to_tf_type_map") = imp->fieldkind_to_tf_type_map;
    m.attr("AffineMeta") = imp->AffineMeta;
    m.attr("MetaCollection") = imp->MetaCollection;
    m.attr("Model") = imp->Model;
    m.attr("assert_dict_is_config_for_class") = imp->assert_config;

    // Used as the type check for start, step, num_rows and seed.
    PyTypeObject *Int = &PyLong_Type;
    br::ClassBuilder b(mod, "EnumerationModel", py::make_tuple(imp->Model));
    b.doc("Emits one integer column as the arithmetic sequence start, start + step, start + 2 * step, ...\n\n"
          "Meant for row-index columns: every value distinct, evenly spaced and never missing.");
    // start and step both default to 1, which gives the sequence 1, 2, 3, ... A name of None falls
    // back to the default name.
    b.method("__init__",
             {"self", "profileset", br::arg("start").is(Int).def(py::int_(1)), br::arg("step").is(Int).def(py::int_(1)),
              br::arg("name").is_optional(&PyUnicode_Type).def_none()},
             init);
    b.property("cols", cols, nullptr, "The one column the model generates.");
    // Accepts the usual training arguments and ignores every one of them.
    b.method("fit",
             {"self", "data", "epochs", "steps_per_epoch", br::arg("callbacks").def_none(),
              br::arg("verbose").def(py::int_(0))},
             unchanged, "Nothing to learn: returns the model unchanged.");
    b.method("fit_spark",
             {"self", "frameport", "encoderset", "profileset", "batch_size", "epochs", "steps_per_epoch",
              "num_workers", br::arg("callbacks").def_none(), br::arg("verbose").def(py::int_(0))},
             unchanged, "Nothing to learn: returns the model unchanged.");
    // num_rows must be an int and sets how many values come back. The seed is accepted and then
    // not used.
    b.method("sample", {"self", br::arg("num_rows").is(Int), br::arg("seed").is_optional(Int).def_none()}, sample,
             "The first num_rows values of the sequence; the seed plays no part.");
    b.method("get_config", {"self"}, get_config);
    b.classmethod("from_config", {"cls", "config", br::arg("custom_objects").def_none()}, from_config,
                  "Rebuilds a model from a config dictionary.");
    b.build();
}
