// DeepTableModel: the neural generative model.  Per-feature input layers,
// joined side by side, through a latent engine into one output head per
// feature; sampling layers turn the heads' outputs into values.
//
// Training is Keras's fit: the step below is traced once into a graph
// function, so none of this code runs per training step.
#include <vantorel/bridge.hpp>

#include "vantorel3/model/_shared/learner_support.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using vantorel::model::item;
using vantorel::model::name_or;
using vantorel::bridge::truthy;

namespace {

// Python objects imported once by the module init body. Every function below reaches them through
// `imp`, so none may run before the init has filled it.
struct Imports {
    py::object tf, keras, Functional, DataInterface, InputLayerCollection, OutputLayerCollection,
        SamplingLayerCollection, engines, HighDimEngine, MetaCollection, TransformerCollection, assert_config,
        GarbageCollector, Model, fit_model_on_spark, History, deepcopy;
};
Imports *imp = nullptr;

// The default name handed to `name_or` in `init`.
constexpr const char *kDefaultName = "DeepTableModel";
// Used as the number of epochs for EarlyStopping. ReduceLROnPlateau gets half of it by floor
// division, so 10 gives 5.
constexpr long kPatience = 10;

// ------------------------------------------------------------- construction

py::object init(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], engine_arg = a[2], name_arg = a[3], kwargs = a[4];
    // Any falsy engine argument, including None, is replaced by a new HighDimEngine built with no
    // arguments.
    py::object engine = truthy(engine_arg) ? py::reinterpret_borrow<py::object>(engine_arg) : imp->HighDimEngine();
    py::object name = name_or(name_arg, kDefaultName);
    // The base Model is initialised with the meta collection before the Keras graph is built and
    // before any attribute is set on `self`.
    imp->Model.attr("__init__")(self, py::arg("profileset") = profileset);

    py::object inputs = imp->InputLayerCollection.attr("from_profileset")(py::arg("profileset") = profileset);
    py::object outputs = imp->OutputLayerCollection.attr("from_profileset")(py::arg("profileset") = profileset);
    // Builds the graph symbolically. The symbolic inputs in `input_dict` pass through the input
    // layers, giving one feature tensor per input.
    py::object features = inputs(inputs.attr("input_dict"));
    // Joins the features side by side along axis 1. For example, features of widths 3 and 5 become
    // one tensor of width 8, which feeds the engine.
    py::object joined = imp->keras.attr("layers").attr("Concatenate")(py::arg("axis") = 1)(features);
    py::object decoded = engine(joined);
    py::object heads = outputs(decoded);
    // The output collection's losses are taken here and handed to `compile` below.
    py::object losses = outputs.attr("losses");

    py::dict keywords;
    keywords["name"] = name;
    keywords["inputs"] = inputs.attr("input_dict");
    keywords["outputs"] = heads;
    // Extra keywords go to `Functional.__init__`, but they may not replace `name`, `inputs` or
    // `outputs`. A clash raises a TypeError worded like Python's own duplicate-keyword error.
    for (auto entry : py::reinterpret_borrow<py::dict>(kwargs)) {
        if (keywords.contains(entry.first)) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "__init__",
                         entry.first.ptr());
            throw py::error_already_set();
        }
        keywords[entry.first] = entry.second;
    }
    imp->Functional.attr("__init__")(self, **keywords);

    // These attributes are set only after `Functional.__init__` has run.
    self.attr("engine") = engine;
    self.attr("output_collection") = outputs;
    // The sampling collection is not part of the Keras graph: only `sample` uses it, after the
    // output heads.
    self.attr("sampling_collection") =
        imp->SamplingLayerCollection.attr("from_profileset")(py::arg("profileset") = profileset);
    // Adam with a learning rate of 0.001, and `clipnorm` of 1.0, which rescales any gradient whose
    // norm exceeds 1 down to norm 1.
    py::object adam = imp->keras.attr("optimizers").attr("Adam")(py::arg("learning_rate") = 0.001,
                                                                 py::arg("clipnorm") = 1.0);
    self.attr("compile")(py::arg("optimizer") = adam, py::arg("loss") = losses);
    self.attr("_profileset") = profileset;
    self.attr("_patience") = py::int_(kPatience);
    // None until set elsewhere. While it is unset, `compute_loss` divides by the row count of each
    // batch.
    self.attr("global_batch_size") = py::none();
    return py::none();
}

py::object cols(const br::Args &a) { return a[0].attr("input_names"); }

// ------------------------------------------------------------------ training

// Runs while the training function is traced; the graph it builds is what
// runs per step.
py::object train_step(const br::Args &a) {
    py::handle self = a[0], data = a[1];
    py::dict y_forward, y_loss;
    // Every model input is looked up by name in the one batch dictionary, so the batch must hold a
    // key for each input.
    for (py::handle name : self.attr("input_names")) y_forward[name] = item(data, name);
    // Iterates `self.loss`, the losses given to `compile`, by name: each target is fetched by that
    // name from the same batch dictionary.
    for (py::handle name : self.attr("loss")) y_loss[name] = item(data, name);
    // The output collection derives masks from the targets. These are passed as `sample_weight`,
    // which weights or excludes rows in each head's loss.
    py::object masks = self.attr("output_collection").attr("get_loss_masks")(y_loss);

    // The tape is entered and exited by hand.
    py::object tape = imp->tf.attr("GradientTape")();
    tape.attr("__enter__")();
    py::object y_pred, loss;
    try {
        y_pred = py::reinterpret_borrow<py::object>(self)(y_forward, py::arg("training") = true);
        loss = self.attr("compute_loss")(py::arg("y") = y_loss, py::arg("y_pred") = y_pred,
                                         py::arg("sample_weight") = masks);
    } catch (...) {
        // Exits the tape before rethrowing, so a failing forward pass or loss does not leave the
        // tape open.
        tape.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    tape.attr("__exit__")(py::none(), py::none(), py::none());
    // Passing the tape lets `minimize` take the gradients of the recorded loss with respect to the
    // trainable variables and apply them in one optimizer step.
    self.attr("optimizer").attr("minimize")(loss, self.attr("trainable_variables"), py::arg("tape") = tape);

    py::dict ys;
    // Metric targets are taken only for the names the model actually predicted, again from the
    // batch dictionary.
    for (py::handle name : y_pred) ys[name] = item(data, name);
    return self.attr("compute_metrics")(data, ys, y_pred, py::arg("sample_weight") = py::none());
}

// The targets with the rank of their predictions.  A one-value feature
// arrives as a column of shape (rows,) while its head predicts (rows, 1); a
// loss given the two would squeeze the prediction and average over the rows,
// leaving one value for the whole batch instead of one per row.
py::object aligned_targets(py::handle y, py::handle y_pred) {
    // Anything that is not a dict pair is returned as given, for example a single tensor target.
    if (!PyDict_Check(y.ptr()) || !PyDict_Check(y_pred.ptr())) return py::reinterpret_borrow<py::object>(y);
    py::dict out;
    py::dict predictions = py::reinterpret_borrow<py::dict>(y_pred);
    for (auto entry : py::reinterpret_borrow<py::dict>(y)) {
        py::object target = py::reinterpret_borrow<py::object>(entry.second);
        if (predictions.contains(entry.first)) {
            py::object target_shape = py::getattr(target, "shape", py::none());
            py::object pred_shape = py::getattr(predictions[entry.first], "shape", py::none());
            if (!target_shape.is_none() && !pred_shape.is_none()) {
                py::object target_rank = target_shape.attr("rank"), pred_rank = pred_shape.attr("rank");
                // The target gains a trailing axis only when it is exactly one rank lower than the
                // prediction and the prediction's last dimension is 1. For example, a target of
                // (32,) against a prediction of (32, 1) becomes (32, 1), while (32, 4) against
                // (32, 4) is left alone. An unknown rank (None) skips the change.
                if (!target_rank.is_none() && !pred_rank.is_none() &&
                    target_rank.cast<long>() + 1 == pred_rank.cast<long>() &&
                    py::int_(1).equal(pred_shape[py::int_(-1)]))
                    target = imp->tf.attr("expand_dims")(target, -1);
            }
        }
        out[entry.first] = target;
    }
    return out;
}

py::object compute_loss(const br::Args &a) {
    // The argument `x`, a[1], is not used. The loss depends only on the targets, the predictions
    // and the weights.
    py::handle self = a[0], y = a[2], y_pred = a[3], sample_weight = a[4];
    py::object tf = imp->tf;
    py::object targets = aligned_targets(y, y_pred);
    // The masks from `train_step` are applied here as sample weights, inside the compiled loss.
    py::object per_example = self.attr("compiled_loss")(targets, y_pred, sample_weight);
    py::object divisor = self.attr("global_batch_size");
    // With no global batch size, the divisor is the leading dimension of the first target. For
    // example, a batch of 256 rows gives 256.
    if (!truthy(divisor)) {
        py::object first = py::iter(y).attr("__next__")();
        divisor = tf.attr("shape")(item(y, first))[py::int_(0)];
    }
    // `compute_average_loss` sums the loss and divides by the given divisor. No sample weight is
    // passed here because the masks were already applied above.
    py::object loss = tf.attr("nn").attr("compute_average_loss")(per_example, py::arg("sample_weight") = py::none(),
                                                                 py::arg("global_batch_size") = divisor);
    py::object layer_losses = self.attr("losses");
    // Layer losses such as regularisers are added once. `scale_regularization_loss` divides their
    // sum by the number of replicas in the current strategy.
    if (py::len(layer_losses) > 0)
        loss = loss + tf.attr("nn").attr("scale_regularization_loss")(tf.attr("add_n")(layer_losses));
    return loss;
}

// ------------------------------------------------------------------ sampling

py::object sample(const br::Args &a) {
    py::handle self = a[0], num_rows = a[1], seed = a[2];
    // The engine turns `num_rows` and `seed` into decoded tensors, which then pass through the
    // same output heads used in training.
    py::object decoded = self.attr("engine").attr("sample")(num_rows, seed);
    py::object heads = self.attr("output_collection")(decoded);
    // A seed also fixes the sampling layers' draws (each layer its own stream),
    // so one seed gives one sample; without one they draw from the global state.
    py::object drawn = truthy(seed) ? self.attr("sampling_collection")(heads, py::arg("seed") = seed)
                                    : self.attr("sampling_collection")(heads);
    // Only an exact dict is accepted. A dict subclass or any other type raises a TypeError that
    // names the type.
    if (!PyDict_CheckExact(drawn.ptr()))
        br::raise_type_error(std::string("Expected dict, got ") + br::type_name(drawn));
    return drawn;
}

py::object get_callbacks(const br::Args &a) {
    py::handle self = a[0], distributed = a[1];
    py::object callbacks = imp->keras.attr("callbacks");
    py::object patience = self.attr("_patience");
    py::list out;
    // Stops once the loss has not improved by at least 0.0001 for `_patience` epochs, and
    // `restore_best_weights` puts back the best weights seen.
    out.append(callbacks.attr("EarlyStopping")(py::arg("monitor") = "loss", py::arg("min_delta") = 0.0001,
                                               py::arg("patience") = patience, py::arg("mode") = "min",
                                               py::arg("restore_best_weights") = true));
    // Floor division follows Python's rules, so a patience of 10 gives 5 and 7 gives 3. A NULL
    // result means the division raised, and that error is rethrown.
    py::object half = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(patience.ptr(), py::int_(2).ptr()));
    if (!half) throw py::error_already_set();
    out.append(callbacks.attr("ReduceLROnPlateau")(py::arg("monitor") = "loss", py::arg("factor") = 0.5,
                                                   py::arg("patience") = py::int_(half)));
    // The GarbageCollector callback is added only when `distributed` is truthy.
    if (truthy(distributed)) out.append(imp->GarbageCollector());
    return out;
}

// ------------------------------------------------------------------- configs

py::object get_config(const br::Args &a, py::handle cls) {
    py::handle self = a[0];
    // Calls the parent's `get_config` through `cls`, the DeepTableModel class, so a subclass still
    // reaches the parent of this class.
    py::object config = br::super_attr(cls, self, "get_config")();
    // Each pair is added with a separate `update`, so these three keys replace any keys of the
    // same name that the parent's config returned.
    for (auto [key, value] : {std::pair<const char *, py::object>{"__class__", py::type::of(self).attr("__name__")},
                              {"profileset", self.attr("profileset").attr("get_config")()},
                              {"engine", self.attr("engine").attr("get_config")()}}) {
        py::dict entry;
        entry[key] = value;
        config.attr("update")(entry);
    }
    return config;
}

py::object from_config(const br::Args &a) {
    py::handle cls = a[0], config = a[1];
    // The config is checked against `cls` before any of its keys are read.
    imp->assert_config(config, cls);
    py::object profileset = imp->MetaCollection.attr("from_dict")(br::get_key(config, "profileset"));
    py::object engine_config = br::get_key(config, "engine");
    // The engine class is found by its `__class__` entry in the engines package, so the engine
    // config must carry that key, as `get_config` writes it.
    py::object engine_cls = imp->engines.attr(br::get_key(engine_config, "__class__"));
    py::object engine = engine_cls.attr("from_config")(engine_config);
    py::object name = br::get_key(config, "name");
    return py::reinterpret_borrow<py::object>(cls)(py::arg("engine") = engine, py::arg("profileset") = profileset,
                                                   py::arg("name") = name);
}

py::object from_profileset(const br::Args &a) {
    py::handle cls = a[0], profileset = a[1], kwargs = a[2];
    py::dict keywords;
    keywords["profileset"] = profileset;
    for (auto entry : py::reinterpret_borrow<py::dict>(kwargs)) keywords[entry.first] = entry.second;
    return py::reinterpret_borrow<py::object>(cls)(**keywords);
}

py::object fit_spark(const br::Args &a) {
    py::handle self = a[0], frameport = a[1], encoderset = a[2], profileset = a[3], batch_size = a[4], epochs = a[5],
               steps_per_epoch = a[6], num_workers = a[7], callbacks = a[8], verbose = a[9];
    return imp->fit_model_on_spark(self, py::arg("frameport") = frameport, py::arg("encoderset") = encoderset,
                                   py::arg("profileset") = profileset, py::arg("batch_size") = batch_size,
                                   py::arg("epochs") = epochs, py::arg("steps_per_epoch") = steps_per_epoch,
                                   py::arg("num_workers") = num_workers, py::arg("callbacks") = callbacks,
                                   py::arg("verbose") = verbose);
}

// ------------------------------------------------------------------- pickling

// A trained model travels as its class, its config, its weights, the state of
// its optimizer and its training history; unpickling rebuilds it from the
// config and loads the rest.
py::object reduce(const br::Args &a, const py::object &restore) {
    py::handle self = a[0];
    py::dict state;
    // Captures the model weights as returned by `get_weights`.
    state["weights"] = self.attr("get_weights")();
    py::object optimizer = self.attr("optimizer");
    py::list optimizer_values;
    // Optimizer variables are stored as numpy arrays, in the optimizer's own order. `restore`
    // assigns them back by position.
    for (py::handle variable : optimizer.attr("variables")) optimizer_values.append(variable.attr("numpy")());
    state["optimizer"] = optimizer_values;
    state["learning_rate"] = optimizer.attr("learning_rate").attr("numpy")();
    state["global_batch_size"] = self.attr("global_batch_size");
    // A model that has never been trained may have no `history` attribute; its state then records
    // None.
    py::object history = py::getattr(self, "history", py::none());
    if (!history.is_none()) {
        py::dict record;
        // The history values are copied into a new dict and list, so the pickled state does not
        // hold the live callback's own objects.
        record["history"] = py::dict(history.attr("history"));
        record["epoch"] = py::list(py::getattr(history, "epoch", py::list()));
        record["params"] = py::getattr(history, "params", py::dict());
        state["history"] = record;
    } else {
        state["history"] = py::none();
    }
    // Pickle will call `restore(cls, config, state)`, so unpickling rebuilds the model through
    // `from_config` rather than by copying the Keras object.
    return py::make_tuple(restore, py::make_tuple(py::type::of(self), self.attr("get_config")(), state));
}

py::object restore(const br::Args &a) {
    py::handle cls = a[0], config = a[1], state = a[2];
    // `from_config` gives a new, compiled and untrained model. Everything after this only loads
    // saved values into it.
    py::object model = cls.attr("from_config")(config);
    model.attr("set_weights")(br::get_key(state, "weights"));
    py::object optimizer = model.attr("optimizer");
    py::list values = br::get_key(state, "optimizer");
    // Beyond its step counter an optimizer holds slots only once built.
    if (py::len(values) > 1) optimizer.attr("build")(model.attr("trainable_variables"));
    py::list variables = py::list(optimizer.attr("variables"));
    // Values are assigned only when the counts match one for one. Otherwise the optimizer keeps
    // its fresh state, while the weights, learning rate and batch size are still restored.
    if (py::len(variables) == py::len(values))
        for (size_t i = 0; i < py::len(values); ++i) variables[i].attr("assign")(values[i]);
    optimizer.attr("learning_rate").attr("assign")(br::get_key(state, "learning_rate"));
    model.attr("global_batch_size") = br::get_key(state, "global_batch_size");
    py::object record = br::get_key(state, "history");
    if (!record.is_none()) {
        // A new History callback carries the saved record and is bound to the rebuilt model
        // through `set_model`.
        py::object history = imp->History();
        history.attr("history") = br::get_key(record, "history");
        history.attr("epoch") = br::get_key(record, "epoch");
        history.attr("params") = br::get_key(record, "params");
        history.attr("set_model")(model);
        model.attr("history") = history;
    }
    return model;
}

}  // namespace

VANTOREL_MODULE(neurallearner, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Optional", "Type"}) m.attr(name) = typing.attr(name);
    py::module_ tf = py::module_::import("tensorflow");
    py::object keras = tf.attr("keras");
    imp = new Imports{
        tf,
        keras,
        py::module_::import("keras.src.engine.functional").attr("Functional"),
        py::module_::import("vantorel3.frameport.frameport").attr("DataInterface"),
        py::module_::import("vantorel3.layer.entrystages.entrystageset").attr("InputLayerCollection"),
        py::module_::import("vantorel3.layer.exitstages.exitstageset").attr("OutputLayerCollection"),
        py::module_::import("vantorel3.layer.drawstages.drawstageset").attr("SamplingLayerCollection"),
        py::module_::import("vantorel3.layer.engines"),
        py::module_::import("vantorel3.layer.engines.latentcore").attr("HighDimEngine"),
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.transformer.encoderset").attr("TransformerCollection"),
        py::module_::import("vantorel3.utils.typehelpers").attr("assert_dict_is_config_for_class"),
        py::module_::import("vantorel3.model.callbacks.memorysweeper").attr("GarbageCollector"),
        py::module_::import("vantorel3.model.model").attr("Model"),
        py::module_::import("vantorel3.model.gridcoach").attr("fit_model_on_spark"),
        keras.attr("callbacks").attr("History"),
        py::module_::import("copy").attr("deepcopy"),
    };
    m.attr("tf") = tf;
    m.attr("keras") = keras;
    for (auto [name, value] : std::initializer_list<std::pair<const char *, py::object *>>{
             {"Functional", &imp->Functional},
             {"DataInterface", &imp->DataInterface},
             {"InputLayerCollection", &imp->InputLayerCollection},
             {"OutputLayerCollection", &imp->OutputLayerCollection},
             {"SamplingLayerCollection", &imp->SamplingLayerCollection},
             {"engines", &imp->engines},
             {"HighDimEngine", &imp->HighDimEngine},
             {"MetaCollection", &imp->MetaCollection},
             {"TransformerCollection", &imp->TransformerCollection},
             {"assert_dict_is_config_for_class", &imp->assert_config},
             {"GarbageCollector", &imp->GarbageCollector},
             {"Model", &imp->Model},
             {"fit_model_on_spark", &imp->fit_model_on_spark}})
        m.attr(name) = *value;

    // Defined as a function of this module so that pickle can locate it by name when loading.
    py::object restore_fn = mod.def("_restore", {"cls", "config", "state"}, restore,
                                    "Rebuilds a pickled DeepTableModel from its config and loads its state.");

    PyTypeObject *Int = &PyLong_Type;
    br::ClassBuilder b(mod, "DeepTableModel", py::make_tuple(imp->Functional, imp->Model));
    // The cell holds the finished class. `get_config` reads it only when called, which happens
    // after `build`.
    auto cls = b.cls_cell();
    b.doc("The neural generative model of a table: every input feature through its input layer, joined,\n"
          "through a latent engine (HighDimEngine by default) into one output head per feature, with a\n"
          "sampling layer per head that turns head outputs into sampled values.\n\n"
          "Trains with Keras's fit on batches that are dictionaries of features: inputs and targets\n"
          "both come from the one dictionary.");
    b.method("__init__",
             {"self", "profileset", br::arg("engine").def_none(),
              br::arg("name").is_optional(&PyUnicode_Type).def_none(), br::varkw()},
             init);
    b.property("cols", cols, nullptr, "Keras's list of the model's input names, in ascending order.");
    b.method("train_step", {"self", "data"}, train_step,
             "One training step on a batch dictionary: forward pass, masked per-head losses, one optimizer step.");
    b.method("compute_loss",
             {"self", br::arg("x").def_none(), br::arg("y").def_none(), br::arg("y_pred").def_none(),
              br::arg("sample_weight").def_none()},
             compute_loss,
             "The per-row loss summed over the batch and divided by global_batch_size (the batch's rows when\n"
             "unset), plus the layers' losses.");
    b.method("sample", {"self", br::arg("num_rows").is(Int), br::arg("seed").is_optional(Int).def_none()}, sample,
             "Draws num_rows rows: the engine decodes standard-normal noise, the heads and the sampling\n"
             "layers turn it into feature values.  A seed (other than 0) fixes the noise and the draws,\n"
             "so the same seed gives the same sample.");
    b.method("get_config", {"self"}, [cls](const br::Args &a) { return get_config(a, *cls); });
    b.classmethod("from_config", {"cls", br::arg("config").is(&PyDict_Type), br::arg("custom_objects").def_none()},
                  from_config, "Builds a new, untrained model from a config dictionary.");
    b.method("fit_spark",
             {"self", "frameport", "encoderset", "profileset", br::arg("batch_size").is(Int), br::arg("epochs").is(Int),
              br::arg("steps_per_epoch").is(Int), br::arg("num_workers").is(Int),
              br::arg("callbacks").is_optional(&PyList_Type).def_none(), br::arg("verbose").is(Int).def(py::int_(0))},
             fit_spark, "Trains the model on Spark through vantorel3.model.gridcoach; returns the model.");
    b.classmethod("from_profileset", {"cls", "profileset", br::varkw()}, from_profileset,
                  "A new model over the meta collection, with any constructor keywords.");
    b.method("get_callbacks", {"self", "distributed"}, get_callbacks,
             "New early-stopping and learning-rate callbacks; in distributed training also a GarbageCollector.");
    // Pickling always goes through `reduce`, so it saves weights, optimizer state and history
    // rather than the Keras object itself.
    b.method("__reduce__", {"self"}, [restore_fn](const br::Args &a) { return reduce(a, restore_fn); });
    // Deep copying reuses the pickling path: the model's description is built by `reduce` and then
    // rebuilt through `_restore`.
    b.method("__deepcopy__", {"self", "memo"}, [restore_fn](const br::Args &a) -> py::object {
        py::handle memo = a[1];
        py::tuple how = reduce(a, restore_fn);
        // `how[1]` is the tuple (class, config, state). Deep-copying it with `memo` copies the
        // config and state, while a class is returned as itself, so the copy shares no arrays with
        // the original.
        return restore_fn(*imp->deepcopy(how[1], memo));
    });
    b.build();
}
