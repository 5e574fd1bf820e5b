// Distributed training of a Keras model as one Spark barrier stage.
//
// The driver packs what a task needs into a SparkTrainFunction (the model's
// class and config, never the model), runs it over `num_workers` partitions
// of the training rows as one barrier stage, and copies worker 0's weights,
// training history and step count back into the driver's model.  Each task
// meets the others in the barrier's all-gather to build TF_CONFIG, rebuilds
// the model under TensorFlow's multi-worker strategy and trains on the rows of
// its own partition, replayed as often as the requested steps need.
//
// The training tasks talk over TensorFlow's worker protocol, which has no
// authentication: run distributed training on a trusted network only.
#include <vantorel/bridge.hpp>

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object aggregate_records, History, iter, object;
};
Imports *imp = nullptr;  // set once by the module's init, kept for the life of the process

// Closes a socket however the block that owns it ends.
struct ClosingSocket {
    py::object sock;
    ~ClosingSocket() {
        if (!sock) return;
        // An error from close() must not replace the one already propagating.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *done = PyObject_CallMethod(sock.ptr(), "close", nullptr);
        Py_XDECREF(done);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
};

// ------------------------------------------------------------ rendezvous

py::object set_tf_config(const br::Args &a) {
    py::handle self = a[0], context = a[1];
    py::list hosts;
    for (py::handle info : context.attr("getTaskInfos")()) {
        py::list pieces = info.attr("address").attr("split")(":");
        hosts.append(pieces[0]);
    }
    py::object host = hosts[context.attr("partitionId")()];

    py::object socket = self.attr("socket");
    ClosingSocket probe{socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"))};
    // The probe binds the task's own address, never all interfaces; the port
    // stays taken until every task has published its endpoint.
    try {
        probe.sock.attr("bind")(py::make_tuple(host, 0));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object cause = e.value();
        py::object errno_value = py::getattr(cause, "errno", py::none());
        py::object reason = py::getattr(cause, "strerror", py::none());
        if (reason.is_none()) reason = py::str(cause);
        std::string message = "Cannot reserve a training port on " + br::str(host) + ": binding " + br::str(host) +
                              ":0 failed (" + br::str(reason) + ")";
        py::object error = br::builtin("OSError")(errno_value, message);
        PyException_SetCause(error.ptr(), cause.release().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    py::object port = py::tuple(probe.sock.attr("getsockname")())[1];
    py::str endpoint(br::str(host) + ":" + br::str(port));
    py::object endpoints = context.attr("allGather")(endpoint);
    probe.sock.attr("close")();
    probe.sock = py::object();

    py::dict cluster, task, config;
    cluster["worker"] = endpoints;
    task["type"] = "worker";
    task["index"] = context.attr("partitionId")();
    config["cluster"] = cluster;
    config["task"] = task;
    self.attr("os").attr("environ")[py::str("TF_CONFIG")] = self.attr("json").attr("dumps")(config);
    return py::none();
}

// ------------------------------------------------------------ batches

// One call of the iterator that generate_data returns: the next full batch,
// or the end marker once the rows run out (an incomplete last batch is dropped).
struct BatchCut {
    py::object rows, process, kwargs, end;
    Py_ssize_t batch_size;

    py::object next() {
        py::list records;
        py::tuple call_args(1);
        while (true) {
            PyObject *row = PyIter_Next(rows.ptr());
            if (!row) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return end;
            }
            py::object owned = py::reinterpret_steal<py::object>(row);
            call_args[0] = owned.attr("asDict")();
            PyObject *record = PyObject_Call(process.ptr(), call_args.ptr(), kwargs.ptr());
            if (!record) throw py::error_already_set();
            if (PyList_Append(records.ptr(), record) < 0) {
                Py_DECREF(record);
                throw py::error_already_set();
            }
            Py_DECREF(record);
            if (PyList_GET_SIZE(records.ptr()) == batch_size) return imp->aggregate_records(records);
        }
    }
};

py::object generate_data(const br::Args &a) {
    py::handle dataset = a[0], process_data_row = a[1], schema = a[2], profileset = a[3], batch_size = a[4];
    auto cut = std::make_shared<BatchCut>();
    cut->rows = py::iter(dataset);
    cut->process = py::reinterpret_borrow<py::object>(process_data_row);
    py::dict kwargs;
    kwargs["schema"] = schema;
    kwargs["profileset"] = profileset;
    cut->kwargs = kwargs;
    cut->end = imp->object();
    Py_ssize_t size = PyLong_AsSsize_t(batch_size.ptr());
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (size < 1) br::raise_value_error("batch_size must be at least 1, got " + br::str(batch_size));
    cut->batch_size = size;
    br::FunctionSpec spec;
    spec.name = "next_batch";
    spec.qualname = "SparkTrainFunction.generate_data.<locals>.next_batch";
    spec.module = "vantorel3.model.gridcoach";
    spec.impl = [cut](const br::Args &) -> py::object { return cut->next(); };
    // iter(callable, end) stops at the end marker, which nothing else equals.
    return imp->iter(br::make_function(std::move(spec)), cut->end);
}

py::object is_chief(const br::Args &a) {
    py::handle task_type = a[0], task_id = a[1];
    py::object type = py::reinterpret_borrow<py::object>(task_type);
    py::object id = py::reinterpret_borrow<py::object>(task_id);
    bool chief = (type.equal(py::str("worker")) && id.equal(py::int_(0))) || type.equal(py::str("chief"));
    return py::bool_(chief);
}

// ------------------------------------------------------------ the training task

py::object train_fn_init(const br::Args &a) {
    py::handle self = a[0], model = a[1];
    self.attr("model_class") = py::type::handle_of(model);
    self.attr("model_config") = model.attr("get_config")();
    const char *names[] = {"signature", "dataset_length", "process_data_row", "schema", "encoderset", "profileset",
                           "batch_size", "steps_per_epoch", "epochs", "callbacks", "verbose"};
    for (size_t i = 0; i < std::size(names); ++i) self.attr(names[i]) = a[i + 2];
    return py::none();
}

// How many times a partition of `partition_rows` rows is replayed: enough for
// every one of the epochs x steps_per_epoch steps to get a full batch from
// this partition alone, so every worker runs the same number of steps
// whatever its share of the rows, a partition smaller than a batch included.
// (The strategy splits each batch among the workers, so this is more than a
// worker uses; the rows are generated lazily, so the surplus costs nothing.)
py::object replay_count(const br::Args &a) {
    py::handle partition_rows = a[0], dataset_length = a[1], epochs = a[2], steps_per_epoch = a[3],
               batch_size = a[4];
    if (!br::truthy(dataset_length)) {
        PyErr_SetString(PyExc_ZeroDivisionError, "The training table has no rows: there is nothing to train on.");
        throw py::error_already_set();
    }
    py::object needed = epochs * steps_per_epoch * batch_size;
    py::int_ zero(0);
    if (py::reinterpret_borrow<py::object>(partition_rows) <= zero || needed <= zero) return zero;
    // Ceiling division on Python integers, exact at any size.
    py::object negative = -needed;
    py::object quotient =
        py::reinterpret_steal<py::object>(PyNumber_FloorDivide(negative.ptr(), partition_rows.ptr()));
    if (!quotient) throw py::error_already_set();
    return -quotient;
}

py::object train_fn_call(const br::Args &a) {
    py::handle self = a[0], dataset = a[1];
    self.attr("noticehelpers").attr("apply_third_party_warnings_env_var")();
    py::module_ tf = py::module_::import("tensorflow");
    py::module_ eager_context = py::module_::import("tensorflow.python.eager.context");

    py::object barrier_context = self.attr("BarrierTaskContext").attr("get")();
    self.attr("set_tf_config")(barrier_context);
    eager_context.attr("_reset_context")();
    py::object strategy = tf.attr("distribute").attr("MultiWorkerMirroredStrategy")();

    py::object model = br::with_context(strategy.attr("scope")(), [&]() -> py::object {
        py::object rebuilt = self.attr("model_class").attr("from_config")(self.attr("model_config"));
        rebuilt.attr("global_batch_size") = self.attr("batch_size");
        return rebuilt;
    });

    py::object data_module = tf.attr("data");
    py::object options = data_module.attr("Options")();
    options.attr("experimental_distribute").attr("auto_shard_policy") =
        data_module.attr("experimental").attr("AutoShardPolicy").attr("OFF");

    py::list rows(py::iter(dataset));
    py::object replays = self.attr("_replay_count")(py::int_(PyList_GET_SIZE(rows.ptr())), self.attr("dataset_length"),
                                                    self.attr("epochs"), self.attr("steps_per_epoch"),
                                                    self.attr("batch_size"));
    py::object itertools = self.attr("itertools");
    py::object stream = itertools.attr("chain").attr("from_iterable")(itertools.attr("repeat")(rows, replays));

    py::object generator = self.attr("partial")(
        self.attr("generate_data"), py::arg("dataset") = stream, py::arg("process_data_row") = self.attr("process_data_row"),
        py::arg("schema") = self.attr("schema"), py::arg("profileset") = self.attr("profileset"),
        py::arg("batch_size") = self.attr("batch_size"));
    py::object data = br::with_context(tf.attr("name_scope")("dataset"), [&]() -> py::object {
        return data_module.attr("Dataset").attr("from_generator")(generator,
                                                                  py::arg("output_signature") = self.attr("signature"));
    });
    data = data.attr("map")(self.attr("encoderset")).attr("with_options")(options).attr("prefetch")(2);

    py::object resolver = strategy.attr("cluster_resolver");
    py::object callbacks = self.attr("callbacks");
    if (!br::truthy(self.attr("_is_chief")(resolver.attr("task_type"), resolver.attr("task_id"))) &&
        !callbacks.is_none())
        for (py::handle callback : callbacks) callback.attr("verbose") = 0;

    model.attr("fit")(py::arg("x") = data, py::arg("epochs") = self.attr("epochs"),
                      py::arg("steps_per_epoch") = self.attr("steps_per_epoch"), py::arg("callbacks") = callbacks,
                      py::arg("verbose") = self.attr("verbose"));

    // Keras's pickling of a model drops its history, so the history (and the
    // step count, which the driver's optimizer adopts) travel beside it.  Every
    // task sends its model, though the driver reads the chief's alone: pickling
    // a model reads its metrics' variables, a collective step all tasks join.
    py::object optimizer = model.attr("optimizer");
    py::object legacy = tf.attr("keras").attr("optimizers").attr("legacy").attr("Optimizer");
    bool is_legacy = py::isinstance(optimizer, legacy);
    py::dict record;
    record["iterations"] = py::int_(optimizer.attr("iterations").attr("numpy")());
    record["history"] = py::none();
    py::object history = py::getattr(model, "history", py::none());
    if (!is_legacy && !history.is_none()) {
        py::dict trained;
        trained["history"] = py::dict(history.attr("history"));
        trained["epoch"] = py::list(history.attr("epoch"));
        trained["params"] = py::dict(py::getattr(history, "params", py::dict()));
        record["history"] = trained;
    }
    py::list result;
    result.append(py::make_tuple(is_legacy ? py::object(py::none()) : model, model.attr("get_weights")(), record));
    return result;
}

// ------------------------------------------------------------ the stage

py::object wrapper_init(const br::Args &a) {
    py::handle self = a[0], train_fn = a[1], rdd = a[2], num_workers = a[3];
    self.attr("_num_workers") = num_workers;
    self.attr("_train_fn") = train_fn;
    self.attr("rdd") = rdd;
    return py::none();
}

py::object wrapper_call(const br::Args &a) {
    py::handle self = a[0];
    py::object stage = self.attr("rdd").attr("repartition")(self.attr("_num_workers")).attr("barrier")();
    return self.attr("_wrap_train_for_spark")(stage, self.attr("_train_fn"));
}

py::object wrap_train_for_spark(const br::Args &a) {
    py::handle rdd = a[0], train_fn = a[1];
    return rdd.attr("mapPartitions")(train_fn).attr("collect")();
}

// ------------------------------------------------------------ the driver

// Worker 0's training history, as a History callback of the driver's model.
void adopt_history(py::handle model, py::handle trained) {
    py::object history = imp->History();
    for (const char *key : {"history", "epoch", "params"}) history.attr(key) = br::get_key(trained, key);
    history.attr("set_model")(model);
    model.attr("history") = history;
}

py::object fit_model_on_spark(const br::Args &a, py::handle train_function_cls, py::handle wrapper_cls) {
    py::handle model = a[0], frameport = a[1], encoderset = a[2], profileset = a[3], batch_size = a[4],
               epochs = a[5], steps_per_epoch = a[6], num_workers = a[7], callbacks = a[8], verbose = a[9];
    py::object process_data_row = frameport.attr("process_data_row");
    py::object signature =
        frameport.attr("_get_tf_signature")(py::arg("profileset") = profileset, py::arg("batch_size") = batch_size);
    py::object train_fn = py::reinterpret_borrow<py::object>(train_function_cls)(
        model, py::arg("signature") = signature, py::arg("dataset_length") = frameport.attr("num_rows"),
        py::arg("process_data_row") = process_data_row, py::arg("schema") = frameport.attr("_schema"),
        py::arg("encoderset") = encoderset, py::arg("profileset") = profileset, py::arg("batch_size") = batch_size,
        py::arg("epochs") = epochs, py::arg("steps_per_epoch") = steps_per_epoch, py::arg("callbacks") = callbacks,
        py::arg("verbose") = verbose);
    py::object wrapper = py::reinterpret_borrow<py::object>(wrapper_cls)(
        train_fn, py::arg("rdd") = frameport.attr("_df").attr("rdd"), py::arg("num_workers") = num_workers);
    py::object results = wrapper();

    py::tuple first = py::reinterpret_borrow<py::tuple>(py::sequence(results)[0]);
    py::object trained = first[0], weights = first[1], record = first[2];
    py::object history = br::get_key(record, "history");
    if (!trained.is_none() && !history.is_none()) adopt_history(model, history);
    model.attr("set_weights")(weights);
    // The driver's optimizer applied no step itself; it adopts the chief's
    // count so that the epochs trained can be read from it.
    model.attr("optimizer").attr("iterations").attr("assign_add")(br::get_key(record, "iterations"));
    return py::reinterpret_borrow<py::object>(model);
}

}  // namespace

VANTOREL_MODULE(gridcoach, m) {
    br::Module mod(m);
    py::module_ itertools = py::module_::import("itertools"), json = py::module_::import("json"),
                math = py::module_::import("math"), os = py::module_::import("os"),
                socket = py::module_::import("socket");
    py::object closing = py::module_::import("contextlib").attr("closing");
    py::object partial = py::module_::import("functools").attr("partial");
    py::object BarrierTaskContext = py::module_::import("pyspark").attr("BarrierTaskContext");
    py::module_ noticehelpers = py::module_::import("vantorel3.utils.noticehelpers");
    py::object aggregate_records = py::module_::import("vantorel3.utils.aggregate").attr("aggregate_records");
    py::object SparkDataInterface =
        py::module_::import("vantorel3.frameport.frameports.gridframeport").attr("SparkDataInterface");
    py::object History = py::module_::import("tensorflow").attr("keras").attr("callbacks").attr("History");
    imp = new Imports{aggregate_records, History, br::builtin("iter"), br::builtin("object")};
    m.attr("aggregate_records") = aggregate_records;
    m.attr("noticehelpers") = noticehelpers;
    m.attr("SparkDataInterface") = SparkDataInterface;
    m.attr("BarrierTaskContext") = BarrierTaskContext;

    br::ClassBuilder fn(mod, "SparkTrainFunction", py::tuple());
    fn.doc("Creates a callable class that acts as a training function for a keras model.");
    fn.attr("itertools", itertools);
    fn.attr("json", json);
    fn.attr("math", math);
    fn.attr("os", os);
    fn.attr("socket", socket);
    fn.attr("closing", closing);
    fn.attr("partial", partial);
    fn.attr("BarrierTaskContext", BarrierTaskContext);
    fn.attr("noticehelpers", noticehelpers);
    fn.method("__init__",
              {"self", "model", "signature", "dataset_length", "process_data_row", "schema", "encoderset",
               "profileset", "batch_size", "steps_per_epoch", "epochs", "callbacks", "verbose"},
              train_fn_init);
    fn.method("__call__", {"self", "dataset"}, train_fn_call,
              "Trains a model rebuilt from the class and config on the rows of this task's partition.\n\n"
              "Joins the TensorFlow cluster of the barrier stage, trains under the multi-worker strategy and\n"
              "returns a list of one triple: the trained model (None with a legacy optimizer), its weights,\n"
              "and a record of its step count and training history.");
    fn.method("set_tf_config", {"self", "context"}, set_tf_config,
              "Set TF_CONFIG environment variable. This is required for distributed training.");
    fn.staticmethod("generate_data",
                    {"dataset", "process_data_row", "schema", "profileset", br::arg("batch_size").is(&PyLong_Type)},
                    generate_data, "Generate rows of data via process_data_row() method.");
    fn.staticmethod("_replay_count",
                    {"partition_rows", "dataset_length", "epochs", "steps_per_epoch", "batch_size"}, replay_count,
                    "How often a partition's rows are replayed so that it alone fills a batch for every step.");
    fn.staticmethod("_is_chief", {"task_type", "task_id"}, is_chief, "If the current node is the chief worker.");
    py::object train_function_cls = fn.build();

    br::ClassBuilder wrap(mod, "SparkTrainingWrapper", py::tuple());
    wrap.doc("Wraps around a keras model training function and deploys it on a spark cluster.");
    wrap.method("__init__", {"self", "train_fn", "rdd", "num_workers"}, wrapper_init);
    wrap.method("__call__", {"self"}, wrapper_call,
                "Runs the training function over `num_workers` partitions as one barrier stage; returns\n"
                "everything the tasks returned, in partition order.");
    wrap.staticmethod("_wrap_train_for_spark", {"rdd", "train_fn"}, wrap_train_for_spark,
                      "Maps `train_fn` over the partitions of `rdd` and collects the result.");
    py::object wrapper_cls = wrap.build();

    auto I = &PyLong_Type;
    mod.def("fit_model_on_spark",
            {"model", "frameport", "encoderset", "profileset", br::arg("batch_size").is(I), br::arg("epochs").is(I),
             br::arg("steps_per_epoch").is(I), br::arg("num_workers").is(I),
             br::arg("callbacks").is_optional(&PyList_Type).def_none(), br::arg("verbose").is(I).def(py::int_(0))},
            [train_function_cls, wrapper_cls](const br::Args &a) -> py::object {
                return fit_model_on_spark(a, train_function_cls, wrapper_cls);
            },
            "Train a model using Spark cluster.\n\n"
            "Runs one barrier stage of `num_workers` tasks over the rows of the Spark data interface\n"
            "`frameport`; every task trains a copy of `model` rebuilt from its class and config under\n"
            "TensorFlow's multi-worker strategy. The driver's `model` then gets worker 0's weights, its\n"
            "optimizer's step count and, unless the optimizer is a legacy one, its training history.\n"
            "Returns `model`.");
}
