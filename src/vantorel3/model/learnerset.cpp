// ModelCollection: the models of one synthesizer keyed by their columns;
// fits them one after another and merges their samples.
#include <vantorel/bridge.hpp>

#include "vantorel3/model/_shared/learner_support.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using vantorel::model::item;

namespace {

// Handles filled by the module init; tf and History come from TensorFlow.
struct Imports {
    py::object tf, DataInterface, MetaCollection, TransformerCollection, ProgressManager, Model, History;
};
Imports *imp = nullptr;

// A model's key is its cols as a tuple: ["a", "b"] becomes ("a", "b"). The tuple is hashable and
// is the form __getitem__ accepts.
py::object key_of(py::handle model) { return py::tuple(model.attr("cols")); }

// Keys keep the models' order, which iteration, fit and sample all follow.
py::object init(const br::Args &a) {
    py::handle self = a[0], models = a[1];
    py::dict keyed;
    for (py::handle model : models) {
        py::object key = key_of(model);
        // Any two models with equal column tuples raise ValueError before _models is set.
        if (keyed.contains(key))
            br::raise_value_error("Two models of a ModelCollection cover the same columns " + br::repr(key) +
                                  ": every model needs a key of its own.");
        keyed[key] = model;
    }
    self.attr("_models") = keyed;
    return py::none();
}

py::object getitem(const br::Args &a) {
    py::handle self = a[0], key = a[1];
    return item(self.attr("_models"), key);
}

// Iterating yields the keys of _models, as a Mapping does; the models come from indexing or from
// the models property.
py::object iter(const br::Args &a) {
    py::handle self = a[0];
    return py::reinterpret_steal<py::object>(PyObject_GetIter(py::object(self.attr("_models")).ptr()));
}

py::object len(const br::Args &a) { return py::int_(py::len(a[0].attr("_models"))); }

// Returns a new list on each call, so changing it does not touch the collection.
py::object models(const br::Args &a) { return py::list(a[0].attr("_models").attr("values")()); }

// The callbacks shared by every model of one fit, and the verbosity the models get.
std::pair<py::list, py::object> shared_callbacks(py::handle callbacks, py::handle verbose, bool models_silent) {
    // Without callbacks, a single ProgressManager monitors loss at the caller's verbosity, and the
    // models get verbose 0 so progress is not printed twice.
    if (callbacks.is_none()) {
        py::list shared;
        shared.append(imp->ProgressManager(py::arg("monitor") = "loss", py::arg("verbose") = verbose));
        return {shared, py::int_(0)};
    }
    // Given callbacks are shared as the caller's own list. Models keep the caller's verbosity
    // unless models_silent is set, which fit_spark does.
    py::object given = models_silent ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(verbose);
    return {py::reinterpret_borrow<py::list>(callbacks), given};
}

// The shared callbacks followed by the model's own, in a new list.
py::list callbacks_for(py::handle model, const py::list &shared, bool distributed) {
    // A new list per model, so one model's own callbacks never leak into the next model's list or
    // into the caller's.
    py::object own = model.attr("get_callbacks")(py::arg("distributed") = distributed);
    if (!PyList_Check(own.ptr()))
        br::raise_type_error(std::string("Expected list, got ") + br::type_name(own));
    py::list out;
    for (py::handle cb : shared) out.append(cb);
    for (py::handle cb : own) out.append(cb);
    return out;
}

// A training history whose loss turned NaN or infinite: the weights that
// training left are not usable, so the fit ends with an error rather than
// as a success.  Anything but a Keras history is passed over.
void check_finite_loss(py::handle history) {
    // A history with no dict under history, or no list under "loss", is skipped without error.
    if (history.is_none() || !py::isinstance(history, imp->History)) return;
    py::object logs = history.attr("history");
    if (!PyDict_Check(logs.ptr())) return;
    PyObject *losses = PyDict_GetItemString(logs.ptr(), "loss");
    if (!losses || !PyList_Check(losses)) return;
    // history.epoch holds 0-based epoch indices and the message adds 1. With losses [0.4, nan] and
    // epoch [0, 1] it reports epoch 2; when epoch is shorter than the losses, i + 1 is used
    // instead.
    py::list epochs(history.attr("epoch"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(losses); ++i) {
        double loss = PyFloat_AsDouble(PyList_GET_ITEM(losses, i));
        if (loss == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // not a number: nothing to judge
            continue;
        }
        if (std::isfinite(loss)) continue;
        py::object epoch = py::int_(i + 1);
        if (i < static_cast<Py_ssize_t>(epochs.size())) epoch = py::object(epochs[i]) + py::int_(1);
        br::raise_value_error("The training loss is not finite (" + br::str(py::float_(loss)) + ") at epoch " +
                              br::str(epoch) + "; the trained model is not usable.");
    }
}

// Models are fitted in order, each on the same data. The first non-finite loss raises and leaves
// the later models unfitted; on success the collection itself is returned.
py::object fit(const br::Args &a) {
    py::handle self = a[0], data = a[1], epochs = a[2], steps_per_epoch = a[3], callbacks = a[4], verbose = a[5];
    auto [shared, model_verbose] = shared_callbacks(callbacks, verbose, false);
    for (py::handle model : py::list(self.attr("models"))) {
        py::list own = callbacks_for(model, shared, false);
        py::object history = model.attr("fit")(data, py::arg("epochs") = epochs,
                                               py::arg("steps_per_epoch") = steps_per_epoch,
                                               py::arg("callbacks") = own, py::arg("verbose") = model_verbose);
        check_finite_loss(history);
    }
    return py::reinterpret_borrow<py::object>(self);
}

py::object fit_spark(const br::Args &a) {
    py::handle self = a[0], frameport = a[1], encoderset = a[2], profileset = a[3], batch_size = a[4], epochs = a[5],
               steps_per_epoch = a[6], num_workers = a[7], callbacks = a[8], verbose = a[9];
    auto [shared, model_verbose] = shared_callbacks(callbacks, verbose, true);
    for (py::handle model : py::list(self.attr("models"))) {
        py::list own = callbacks_for(model, shared, true);
        // The history is compared by identity before and after the fit. This way a history left
        // from an earlier fit is not judged again when the distributed fit brings none back.
        py::object history_before = py::getattr(model, "history", py::none());
        model.attr("fit_spark")(py::arg("frameport") = frameport, py::arg("encoderset") = encoderset,
                                py::arg("profileset") = profileset, py::arg("batch_size") = batch_size,
                                py::arg("epochs") = epochs, py::arg("steps_per_epoch") = steps_per_epoch,
                                py::arg("num_workers") = num_workers, py::arg("callbacks") = own,
                                py::arg("verbose") = model_verbose);
        // The history of the chief worker's training, when it came back.
        py::object history = py::getattr(model, "history", py::none());
        if (!history.is(history_before)) check_finite_loss(history);
    }
    return py::reinterpret_borrow<py::object>(self);
}

// ------------------------------------------------------------------- seeds

// FNV-1a over bytes, then the splitmix64 finaliser: a digest that is the same
// in every process (unlike Python's salted string hashes).
struct Digest {
    // The offset basis and prime of 64-bit FNV-1a.
    uint64_t h = 0xcbf29ce484222325ULL;
    void add(const std::string &bytes) {
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
        h ^= 0xff;  // separator, so ("ab", "c") and ("a", "bc") differ
        h *= 0x100000001b3ULL;
    }
    // splitmix64 mixing: adds a constant, then alternates xor-shifts and multiplications so that
    // nearby h values spread over all 64 bits.
    uint64_t value() const {
        uint64_t z = h + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// The seed of one model: derived from the collection's seed and the model's
// key, from 1 to 2**31 - 1 (never 0, which a model may read as "no seed").
py::object model_seed(py::handle seed, py::handle key) {
    Digest d;
    // The seed's str form and each column's str form are fed as separate parts, so the keys ("ab",
    // "c") and ("a", "bc") give different seeds.
    d.add(br::str(seed));
    for (py::handle col : key) d.add(br::str(col));
    // Modulo 2**31 - 1 leaves 0 to 2**31 - 2, and adding 1 gives 1 to 2**31 - 1. A digest that is
    // an exact multiple of the modulus yields 1.
    return py::int_(static_cast<long long>(d.value() % 2147483647ULL) + 1);
}

py::object sample(const br::Args &a) {
    py::handle self = a[0], num_rows = a[1], seed = a[2];
    py::dict out;
    // Models are sampled in key order, and update lets a later model's column overwrite an earlier
    // one of the same name. With no seed, each model gets None and draws unseeded.
    for (auto item : py::dict(self.attr("_models"))) {
        py::object given = seed.is_none() ? py::object(py::none()) : model_seed(seed, item.first);
        py::object drawn = item.second.attr("sample")(num_rows, given);
        out.attr("update")(drawn);
    }
    return out;
}

}  // namespace

VANTOREL_MODULE(learnerset, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::module_ tf = py::module_::import("tensorflow");
    imp = new Imports{
        tf,
        py::module_::import("vantorel3.frameport.frameport").attr("DataInterface"),
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.transformer.encoderset").attr("TransformerCollection"),
        py::module_::import("vantorel3.model.callbacks.statusreporter").attr("ProgressManager"),
        py::module_::import("vantorel3.model.model").attr("Model"),
        tf.attr("keras").attr("callbacks").attr("History"),
    };
    m.attr("tf") = tf;
    m.attr("DataInterface") = imp->DataInterface;
    m.attr("MetaCollection") = imp->MetaCollection;
    m.attr("TransformerCollection") = imp->TransformerCollection;
    m.attr("ProgressManager") = imp->ProgressManager;
    m.attr("Model") = imp->Model;

    // The base is typing.Mapping[Tuple[str, ...], Model], so the class inherits the Mapping mixins
    // such as keys, items, get and __contains__, built on __getitem__, __iter__ and __len__.
    py::object str_type = py::module_::import("builtins").attr("str");
    py::object Key = typing.attr("Tuple")[py::make_tuple(str_type, py::ellipsis())];
    py::object Mapping = typing.attr("Mapping")[py::make_tuple(Key, imp->Model)];

    PyTypeObject *Int = &PyLong_Type;
    br::ClassBuilder b(mod, "ModelCollection", py::make_tuple(Mapping));
    b.doc("The models of one synthesizer, keyed by the tuple of their columns.\n\n"
          "Fits them one after another, in memory or on Spark, and merges their samples in model order.");
    b.method("__init__", {"self", "models"}, init);
    // Keys must be tuples; a list of columns is rejected before the lookup.
    b.method("__getitem__", {"self", br::arg("key").is(&PyTuple_Type)}, getitem);
    b.method("__iter__", {"self"}, iter);
    b.method("__len__", {"self"}, len);
    b.property("models", models, nullptr, "A new list of the models, in collection order.");
    b.method("fit",
             {"self", "data", br::arg("epochs").is(Int), br::arg("steps_per_epoch").is(Int),
              br::arg("callbacks").is_optional(&PyList_Type).def_none(), br::arg("verbose").is(Int).def(py::int_(1))},
             fit,
             "Fits every model in memory on the same dataset.\n\n"
             "Without callbacks one progress callback reports the training of all models and the models\n"
             "train silently; given callbacks come first in every model's list, before the model's own.");
    b.method("fit_spark",
             {"self", br::arg("frameport").annotate(imp->DataInterface),
              br::arg("encoderset").annotate(imp->TransformerCollection),
              br::arg("profileset").annotate(imp->MetaCollection), br::arg("batch_size").is(Int),
              br::arg("epochs").is(Int), br::arg("steps_per_epoch").is(Int), br::arg("num_workers").is(Int),
              br::arg("callbacks").is_optional(&PyList_Type).def_none(), br::arg("verbose").is(Int).def(py::int_(1))},
             fit_spark, "Fits every model through its distributed fit; the models always get verbose 0.");
    b.method("sample", {"self", br::arg("num_rows").is(Int), br::arg("seed").is_optional(Int).def_none()}, sample,
             "Samples every model and merges the results in model order.\n\n"
             "A seed gives every model a seed of its own, derived from it and the model's columns, so\n"
             "the same seed gives the same samples and no two models draw from one stream.");
    b.build();
}
