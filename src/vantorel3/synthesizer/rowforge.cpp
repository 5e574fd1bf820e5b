// The table synthesizer: builds the metas, the two transformer collections and
// the models of a table, trains them on a DataFrame and samples new rows.
#include <vantorel/bridge.hpp>

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// The neighbours, imported once when the module loads.
struct Deps {
    py::object tf, warn;
    py::object pd_DataFrame, ps_DataFrame, col;
    py::object TrainConfig;
    py::object DataInterfaceFactory;
    py::object MetaCollection;
    py::object TransformerCollection;
    py::object ModelFactory, DeepTableModelSchema, DeepTableModel;
    py::object cls;  // TableSynthesizer, once built
};
Deps *deps = nullptr;  // lives as long as the interpreter

constexpr const char *NOT_FIT_MSG = "You must fit the synthesizer before sampling. Please call .fit() or .learn()";
constexpr const char *NO_FRAMEPORT_MSG = "internal error, frameport should not be None";
constexpr long MIN_BS_PER_WORKER = 8;

bool less_than(py::handle a, long b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool greater_than(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object binop(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A configuration that is None, or that tests false, becomes the default one.
py::object resolve_config(py::handle config) {
    if (config.is_none() || !br::truthy(config)) return deps->TrainConfig();
    return py::reinterpret_borrow<py::object>(config);
}

// ------------------------------------------------------------------ building

py::object init(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], encoderset = a[2], inverse_encoderset = a[3], learnerset = a[4];
    self.attr("profileset") = profileset;
    self.attr("encoderset") = encoderset;
    self.attr("inverse_encoderset") = inverse_encoderset;
    self.attr("learnerset") = learnerset;
    self.attr("learn") = self.attr("fit");
    self.attr("synthesize") = self.attr("sample");
    self.attr("frameport") = py::none();
    self.attr("is_fit") = py::bool_(false);
    self.attr("_batch_size") = py::none();
    self.attr("_epochs") = py::none();
    self.attr("_steps_per_epoch") = py::none();
    return py::none();
}

// The dtypes of a data interface's frame, by column label as text: a pandas
// frame's dtypes, a Spark frame's column types; None for another interface.
py::object frame_dtypes(py::handle frameport) {
    py::dict out;
    py::object kinds = py::getattr(frameport, "_raw_kinds", py::none());
    if (!kinds.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(kinds)) out[item.first] = item.second["dtype"];
        return out;
    }
    if (!py::isinstance(py::getattr(frameport, "raw_dataframe", py::none()), deps->ps_DataFrame)) return py::none();
    py::dict mapping = frameport.attr("column_name_mapping");
    for (auto item : py::dict(frameport.attr("_schema_raw")))
        out[py::str(mapping.contains(item.first) ? mapping[item.first] : item.first)] = item.second;
    return out;
}

py::object from_frameport(const br::Args &a) {
    py::handle cls = a[0], frameport = a[1];
    py::object config = resolve_config(a[2]);
    py::object meta_overrides = config.attr("get_meta_overrides")();
    py::object num_quantiles = config.attr("num_quantiles");
    py::object min_num_unique = config.attr("min_num_unique");
    py::object profileset = deps->MetaCollection.attr("from_frameport")(
        py::arg("frameport") = frameport, py::arg("meta_overrides") = meta_overrides,
        py::arg("num_quantiles") = num_quantiles, py::arg("min_num_unique") = min_num_unique);
    py::object synthesizer = cls.attr("from_profileset")(profileset, py::arg("config") = config);
    synthesizer.attr("_frame_dtypes") = frame_dtypes(frameport);
    return synthesizer;
}

py::object from_profileset(const br::Args &a) {
    py::handle profileset = a[1];
    py::object config = resolve_config(a[2]);
    py::object from_meta = deps->TransformerCollection.attr("from_profileset");
    py::object encoderset =
        from_meta(profileset, py::arg("inverse") = false, py::arg("model_overrides") = config.attr("get_model_overrides")());
    py::object inverse_encoderset =
        from_meta(profileset, py::arg("inverse") = true, py::arg("model_overrides") = config.attr("get_model_overrides")());
    py::object max_deep_categories = config.attr("max_deep_categories");
    py::object multiplier = config.attr("category_threshold_multiplier");
    py::dict model_kwargs;
    model_kwargs["engine"] = "HighDimEngine";
    py::object factory = deps->ModelFactory(
        py::arg("max_deep_categories") = max_deep_categories, py::arg("category_threshold_multiplier") = multiplier,
        py::arg("default_model_type") = deps->DeepTableModelSchema, py::arg("default_model_kwargs") = model_kwargs);
    py::object learnerset = factory.attr("build_learnerset")(
        py::arg("profileset") = profileset, py::arg("model_overrides") = config.attr("get_model_overrides")());
    return deps->cls(profileset, encoderset, inverse_encoderset, learnerset);
}

py::object from_df(const br::Args &a) {
    py::handle cls = a[0], df = a[1];
    py::object config = resolve_config(a[2]);
    py::object frameport = deps->DataInterfaceFactory().attr("get_frameport_from_df")(py::arg("df") = df);
    return cls.attr("from_frameport")(frameport, config);
}

// ------------------------------------------------------------------ training

py::object check_distributed_args(const br::Args &a) {
    py::handle batch_size = a[0], num_workers = a[1];
    if (!greater_than(num_workers, py::int_(1))) return py::none();
    if (br::truthy(binop(PyNumber_Remainder, batch_size, num_workers)))
        br::raise_value_error(
            "batch_size and num_tasks must be divisible without remainder (batch_size % num_tasks == 0) in order to "
            "correctly determine the batch_size per worker. Choose a batch_size per worker that is a multiple of 8 "
            "for optimal training performance.");
    if (less_than(binop(PyNumber_TrueDivide, batch_size, num_workers), MIN_BS_PER_WORKER))
        br::raise_value_error("You must choose a batch_size per worker (batch_size / num_tasks) of at least " +
                              std::to_string(MIN_BS_PER_WORKER) + ". ");
    return py::none();
}

// The rows of a table of `num_rows` rows that `num_workers` workers share
// evenly: the rows per worker times the workers, the largest batch size the
// workers can split over the table.  Several workers need MIN_BS_PER_WORKER
// rows each at least; a smaller table is refused.
py::object shared_rows(py::handle num_rows, py::handle num_workers) {
    if (less_than(num_workers, 1))
        br::raise_value_error("num_workers should be >= 1, you supplied " + br::str(num_workers));
    py::object per_worker = binop(PyNumber_FloorDivide, num_rows, num_workers);
    if (greater_than(num_workers, py::int_(1)) && less_than(per_worker, MIN_BS_PER_WORKER)) {
        std::string rows = br::str(num_rows);
        py::object needed = binop(PyNumber_Multiply, num_workers, py::int_(MIN_BS_PER_WORKER));
        br::raise_value_error("The table has " + rows + (rows == "1" ? " row" : " rows") + ", too few for " +
                              br::str(num_workers) + " workers, which need at least " +
                              std::to_string(MIN_BS_PER_WORKER) + " rows each (" + br::str(needed) +
                              " in all); train with fewer workers");
    }
    return binop(PyNumber_Multiply, per_worker, num_workers);
}

py::object rows_for_workers(const br::Args &a) {
    py::handle num_rows = a[0], num_workers = a[1];
    return shared_rows(num_rows, num_workers);
}

// The batch size to train with: no more than the rows the workers share
// evenly, so that each worker's share of a batch (batch_size / num_workers)
// is no more than the rows it holds.
py::object check_batch_size(const br::Args &a) {
    py::handle batch_size = a[1], num_rows = a[2], num_workers = a[3];
    py::object usable = shared_rows(num_rows, num_workers);
    if (!greater_than(batch_size, usable)) return py::reinterpret_borrow<py::object>(batch_size);
    std::string n = br::str(usable);
    std::string text;
    if (greater_than(num_workers, py::int_(1))) {
        std::string per_worker = br::str(binop(PyNumber_FloorDivide, usable, num_workers));
        text = "Batch size (" + br::str(batch_size) + ") is larger than the " + n + " rows that " +
               br::str(num_workers) + " workers share evenly in the dataset (" + per_worker +
               " rows per worker). Setting batch_size to " + n + " (" + per_worker + " per worker).";
    } else {
        text = "Batch size (" + br::str(batch_size) +
               ") is larger than the number of rows per worker in the\n                dataset (" + n +
               "). Setting batch_size to " + n + ".";
    }
    deps->warn(text);
    return usable;
}

// The first neural model of the collection, or None.
py::object first_deep_model(py::handle learnerset) {
    for (py::handle model : learnerset.attr("models"))
        if (py::isinstance(model, deps->DeepTableModel)) return py::reinterpret_borrow<py::object>(model);
    return py::none();
}

py::object optimizer_steps(py::handle model) {
    return py::int_(model.attr("optimizer").attr("iterations").attr("numpy")());
}

// A Spark column reference that names exactly this column (dots and blanks included).
py::object spark_column(py::handle name) {
    std::string quoted = "`";
    for (char c : br::str(name)) {
        if (c == '`') quoted += '`';
        quoted += c;
    }
    return deps->col(quoted + "`");
}

// The frame's columns must be the synthesizer's, by name; a frame that holds
// them in another order is reordered (every later step reads columns by
// position as well as by name).  Returns the data interface to train on.
py::object match_columns(py::handle self, py::handle df, py::object frameport) {
    py::list expected(self.attr("profileset"));
    py::list given(frameport.attr("columns"));
    py::list missing, unexpected;
    for (py::handle name : expected)
        if (PySequence_Contains(given.ptr(), name.ptr()) != 1) missing.append(name);
    for (py::handle name : given)
        if (PySequence_Contains(expected.ptr(), name.ptr()) != 1) unexpected.append(name);
    if (py::len(missing) || py::len(unexpected)) {
        std::string text = "The frame's columns do not match the synthesizer's:";
        if (py::len(missing)) text += " missing " + br::repr(missing) + (py::len(unexpected) ? ";" : ".");
        if (py::len(unexpected)) text += " not in the synthesizer " + br::repr(unexpected) + ".";
        br::raise_value_error(text);
    }
    if (given.equal(expected)) return frameport;
    py::dict mapping = frameport.attr("column_name_mapping");
    py::list order;
    for (py::handle name : expected) {
        if (mapping.contains(name))
            order.append(mapping[name]);
        else
            order.append(name);
    }
    py::object reordered;
    if (py::isinstance(df, deps->pd_DataFrame)) {
        reordered = df.attr("__getitem__")(order);
    } else {
        py::list cols;
        for (py::handle name : order) cols.append(spark_column(name));
        reordered = df.attr("select")(cols);
    }
    return deps->DataInterfaceFactory().attr("get_frameport_from_df")(py::arg("df") = reordered);
}

// The column in `dtype` when every value converts to it unchanged: missing
// values stay missing and present ones equal what they were, as Python
// values; None otherwise.
py::object cast_exactly(py::handle column, py::handle dtype) {
    py::object cast;
    try {
        cast = column.attr("astype")(dtype);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))
            return py::none();
        throw;
    }
    py::object present = column.attr("notna")();
    if (!br::truthy(present.attr("equals")(cast.attr("notna")()))) return py::none();
    py::object before = column.attr("__getitem__")(present).attr("astype")("object");
    py::object after = cast.attr("__getitem__")(present).attr("astype")("object");
    if (!br::truthy(before.attr("eq")(after).attr("all")())) return py::none();
    return cast;
}

// Whether every value of one Spark column type is a value of another,
// unchanged.
bool widens(py::handle from, py::handle to) {
    std::string a = br::str(from.attr("typeName")()), b = br::str(to.attr("typeName")());
    return (a == "integer" && (b == "long" || b == "double")) || (a == "float" && b == "double");
}

// How a message names a dtype or a Spark column type.
std::string type_text(py::handle type) {
    if (py::hasattr(type, "simpleString")) return br::str(type.attr("simpleString")());
    return br::str(type);
}

// The Spark frame with some of its columns (by label) cast to other types.
py::object cast_spark_columns(py::handle df, const py::dict &casts) {
    py::list columns;
    for (py::handle name : df.attr("columns")) {
        py::object column = spark_column(name);
        if (casts.contains(name)) column = column.attr("cast")(casts[name]).attr("alias")(name);
        columns.append(column);
    }
    return df.attr("select")(columns);
}

// The data interface to train on: a frame whose columns fit the metas (the
// rows drawn after the fit come back in its dtypes, or its Spark types).
// pandas gives a column without missing values a narrower dtype than the same
// column with them (int64 for float64, bool for boolean), and a batch of
// rows may hold narrower numbers or fewer categories than the synthesizer
// gives back; such a column takes the dtype the synthesizer last had for it
// (in the frame it was built or last fitted on) when its values convert to
// it unchanged (on Spark: when that type is a wider one).  Any other misfit
// refuses the frame before training, naming the column.
py::object fitting_frameport(py::handle self, py::handle df, py::object frameport) {
    py::object profileset = self.attr("profileset");
    py::object check = py::getattr(frameport, "_misfits", py::none());
    if (check.is_none()) return frameport;
    py::list found(check(profileset));
    if (py::len(found) == 0) return frameport;
    py::object known = py::getattr(self, "_frame_dtypes", py::none());
    const bool pandas_frame = py::isinstance(df, deps->pd_DataFrame);
    py::object recast = pandas_frame ? py::object(df.attr("copy")(py::arg("deep") = false)) : py::object();
    py::dict spark_casts;
    py::dict types = pandas_frame ? py::dict() : py::dict(frameport.attr("_schema_raw"));
    for (py::handle misfit : found) {
        py::object internal = misfit[py::int_(0)], external = misfit[py::int_(1)];
        std::string message = br::str(misfit[py::int_(2)]);
        if (!br::truthy(misfit[py::int_(3)])) br::raise_value_error(message);
        py::object target = known.is_none() ? py::none() : known.attr("get")(py::str(external));
        // A dtype of the other kind of frame (built on pandas, fitted on Spark) is none to cast to.
        if (!target.is_none() && py::hasattr(target, "typeName") == pandas_frame) target = py::none();
        std::string nor = target.is_none() ? std::string()
                                           : "; nor do its values all convert unchanged to " + type_text(target) +
                                                 ", its " + (pandas_frame ? "dtype" : "type") +
                                                 " when the synthesizer last learnt from a frame";
        if (pandas_frame) {
            py::object column = target.is_none() ? py::none() : cast_exactly(df[external], target);
            if (column.is_none()) br::raise_value_error(message + nor);
            py::object hold = recast;  // pandas takes a frame held this little for a chained assignment
            recast.attr("__setitem__")(external, column);
        } else {
            if (target.is_none() || !types.contains(internal) || !widens(types[internal], target))
                br::raise_value_error(message + nor);
            spark_casts[external] = target;
        }
    }
    if (!pandas_frame) recast = cast_spark_columns(df, spark_casts);
    frameport = deps->DataInterfaceFactory().attr("get_frameport_from_df")(py::arg("df") = recast);
    frameport = match_columns(self, recast, frameport);
    found = py::list(frameport.attr("_misfits")(profileset));
    if (py::len(found)) br::raise_value_error(br::str(found[0][py::int_(2)]));
    return frameport;
}

void require_positive(py::handle value, const char *name) {
    if (less_than(value, 1))
        br::raise_value_error(std::string(name) + " should be >= 1, you supplied " + br::str(value));
}

// Epochs of a distributed training: the length of the history that came back
// with the trained model, or the epochs asked for when none came back.
py::object distributed_epochs(py::handle model, py::handle history_before, py::handle epochs) {
    py::object history = py::getattr(model, "history", py::none());
    if (!history.is_none() && !history.is(history_before) && py::hasattr(history, "epoch"))
        return py::int_(py::len(history.attr("epoch")));
    return py::reinterpret_borrow<py::object>(epochs);
}

py::object fit(const br::Args &a) {
    py::handle self = a[0], df = a[1], epochs = a[3], steps_per_epoch = a[4], num_workers = a[5], callbacks = a[6],
               verbose = a[7];
    py::object batch_size = py::reinterpret_borrow<py::object>(a[2]);

    py::object frameport = deps->DataInterfaceFactory().attr("get_frameport_from_df")(py::arg("df") = df);
    frameport = match_columns(self, df, frameport);
    if (less_than(num_workers, 1))
        br::raise_value_error("num_workers should be >= 1, you supplied " + br::str(num_workers));
    require_positive(batch_size, "batch_size");
    require_positive(epochs, "epochs");
    require_positive(steps_per_epoch, "steps_per_epoch");
    frameport = fitting_frameport(self, df, frameport);

    const bool distributed = greater_than(num_workers, py::int_(1));
    // A batch size the workers cannot split is refused whatever the table; one
    // lowered to fit the table is always one they can.
    if (distributed)
        self.attr("_check_distributed_args")(py::arg("batch_size") = batch_size, py::arg("num_workers") = num_workers);
    batch_size = self.attr("_check_batch_size")(py::arg("batch_size") = batch_size,
                                                py::arg("num_rows") = frameport.attr("num_rows"),
                                                py::arg("num_workers") = num_workers);
    br::check_result(batch_size, &PyLong_Type, "int");
    py::object learnerset = self.attr("learnerset");
    py::object profileset = self.attr("profileset");
    py::object deep = first_deep_model(learnerset);
    py::object trained;  // epochs of this training, when a neural model took part

    if (distributed) {
        py::object history_before = deep.is_none() ? py::none() : py::getattr(deep, "history", py::none());
        learnerset.attr("fit_spark")(
            py::arg("frameport") = frameport, py::arg("encoderset") = self.attr("encoderset"),
            py::arg("profileset") = profileset, py::arg("batch_size") = batch_size, py::arg("epochs") = epochs,
            py::arg("steps_per_epoch") = steps_per_epoch, py::arg("num_workers") = num_workers,
            py::arg("callbacks") = callbacks, py::arg("verbose") = verbose);
        if (!deep.is_none()) trained = distributed_epochs(deep, history_before, epochs);
    } else {
        // A frame with no rows lowers the batch size to 0: there is nothing to train on.
        if (less_than(batch_size, 1))
            br::raise_value_error("batch_size should be >= 1, but the frame has " +
                                  br::str(frameport.attr("num_rows")) + " rows");
        py::object steps_before = deep.is_none() ? py::object() : optimizer_steps(deep);
        py::object data = frameport.attr("get_tf_dataset")(py::arg("profileset") = profileset,
                                                           py::arg("batch_size") = batch_size);
        data = data.attr("repeat")().attr("map")(self.attr("encoderset")).attr("prefetch")(2);
        learnerset.attr("fit")(py::arg("data") = data, py::arg("epochs") = epochs,
                               py::arg("steps_per_epoch") = steps_per_epoch, py::arg("callbacks") = callbacks,
                               py::arg("verbose") = verbose);
        if (!deep.is_none()) {
            py::object steps = binop(PyNumber_Subtract, optimizer_steps(deep), steps_before);
            trained = py::int_(binop(PyNumber_TrueDivide, steps, steps_per_epoch));
        }
    }

    self.attr("is_fit") = py::bool_(true);
    self.attr("_batch_size") = batch_size;
    self.attr("_epochs") = epochs;
    self.attr("_steps_per_epoch") = steps_per_epoch;
    self.attr("frameport") = frameport;
    self.attr("_frame_dtypes") = frame_dtypes(frameport);
    if (trained) {
        py::object before = py::getattr(self, "_epochs_trained", py::none());
        self.attr("_epochs_trained") = before.is_none() ? trained : binop(PyNumber_Add, before, trained);
    }
    return py::reinterpret_borrow<py::object>(self);
}

py::object n_training_epochs(const br::Args &a) {
    py::handle self = a[0];
    if (!br::truthy(self.attr("is_fit")) || self.attr("_steps_per_epoch").is_none()) return py::none();
    if (first_deep_model(self.attr("learnerset")).is_none()) return py::none();
    return py::getattr(self, "_epochs_trained", py::none());
}

// ------------------------------------------------------------------ sampling

void check_fitted(py::handle self) {
    if (py::object(self.attr("is_fit")).ptr() == Py_False) br::raise_value_error(NOT_FIT_MSG);
    if (br::assertions_enabled() && self.attr("frameport").is_none()) br::raise_assertion(NO_FRAMEPORT_MSG);
}

// A table whose every column is constant has no model: nothing sampled tells
// the inverse transformers how many rows to give, so they get a column of
// zeros of the asked length under a name no column has, dropped afterwards.
py::object constant_columns(py::handle self, py::handle num_rows) {
    py::object encoderset = self.attr("inverse_encoderset");
    py::set taken;
    for (py::handle name : self.attr("profileset")) taken.add(name);
    std::string carrier = "__rows__";
    while (taken.contains(py::str(carrier))) carrier += "_";
    py::dict tensors;
    tensors[py::str(carrier)] = deps->tf.attr("zeros")(py::make_tuple(num_rows), py::arg("dtype") = "float32");
    py::object out = encoderset(tensors);
    out.attr("pop")(py::str(carrier), py::none());
    return out;
}

py::object sample_tensors(const br::Args &a) {
    py::handle self = a[0], num_rows = a[1], seed = a[2];
    check_fitted(self);
    // The per-column sampling layers and the missing-value transformer draw
    // from TensorFlow's global generator: a seed fixes that one too, so that a
    // seeded sample repeats.
    if (!seed.is_none()) deps->tf.attr("random").attr("set_seed")(seed);
    py::object tensors = self.attr("learnerset").attr("sample")(num_rows, seed);
    if (PyDict_Check(tensors.ptr()) && PyDict_GET_SIZE(tensors.ptr()) == 0)
        return constant_columns(self, num_rows);
    return self.attr("inverse_encoderset")(tensors);
}

py::object sample(const br::Args &a) {
    py::handle self = a[0], seed = a[2], kwargs = a[3];
    py::object num_rows = py::reinterpret_borrow<py::object>(a[1]);
    if (num_rows.is_none()) num_rows = br::check_result(self.attr("profileset").attr("num_rows"), &PyLong_Type, "int");
    if (less_than(num_rows, 1))
        br::raise_value_error("num_rows must be greater than 0. Please specify a number of rows to sample.");
    check_fitted(self);
    py::object tensors = self.attr("_sample_tensors")(num_rows, seed);
    py::dict keywords;
    keywords["profileset"] = self.attr("profileset");
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        if (py::str(item.first).equal(py::str("profileset")))
            br::raise_type_error("function() got multiple values for keyword argument 'profileset'");
        keywords[item.first] = item.second;
    }
    return self.attr("frameport").attr("from_tensors")(tensors, **keywords);
}

}  // namespace

VANTOREL_MODULE(rowforge, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::module_ pd = py::module_::import("pandas");
    py::module_ ps = py::module_::import("pyspark.sql");
    py::module_ tf = py::module_::import("tensorflow");
    py::module_ warnings = py::module_::import("warnings");
    py::object TrainConfig = py::module_::import("vantorel3.schema").attr("TrainConfig");
    py::object DataInterface = py::module_::import("vantorel3.frameport.frameport").attr("DataInterface");
    py::object DataInterfaceFactory =
        py::module_::import("vantorel3.frameport.frameportmaker").attr("DataInterfaceFactory");
    py::object MetaCollection = py::module_::import("vantorel3.meta.profileset").attr("MetaCollection");
    py::object TransformerCollection =
        py::module_::import("vantorel3.transformer.encoderset").attr("TransformerCollection");
    py::object ModelFactory = py::module_::import("vantorel3.model.learnermaker").attr("ModelFactory");
    py::object ModelCollection = py::module_::import("vantorel3.model.learnerset").attr("ModelCollection");
    py::object DeepTableModelSchema =
        py::module_::import("vantorel3.model.models.learnerspec").attr("DeepTableModelSchema");
    py::object DeepTableModel = py::module_::import("vantorel3.model.models.neurallearner").attr("DeepTableModel");

    deps = new Deps{tf, warnings.attr("warn"), pd.attr("DataFrame"), ps.attr("DataFrame"),
                    py::module_::import("pyspark.sql.functions").attr("col"), TrainConfig, DataInterfaceFactory,
                    MetaCollection, TransformerCollection, ModelFactory, DeepTableModelSchema, DeepTableModel,
                    py::object()};

    m.attr("pd") = pd;
    m.attr("ps") = ps;
    m.attr("tf") = tf;
    m.attr("warnings") = warnings;
    m.attr("TrainConfig") = TrainConfig;
    m.attr("DataInterface") = DataInterface;
    m.attr("DataInterfaceFactory") = DataInterfaceFactory;
    m.attr("MetaCollection") = MetaCollection;
    m.attr("TransformerCollection") = TransformerCollection;
    m.attr("ModelFactory") = ModelFactory;
    m.attr("ModelCollection") = ModelCollection;
    m.attr("DeepTableModelSchema") = DeepTableModelSchema;
    m.attr("DeepTableModel") = DeepTableModel;
    py::object DataFrameType = typing.attr("Union")[py::make_tuple(ps.attr("DataFrame"), pd.attr("DataFrame"))];
    m.attr("DataFrameType") = DataFrameType;

    py::object int_type = br::builtin("int");
    py::object optional_int = br::optional(int_type);
    py::object TS = py::str("TableSynthesizer");

    br::ClassBuilder b(mod, "TableSynthesizer", py::make_tuple());
    b.doc("Synthesizes tables: learns the columns of a DataFrame and their dependencies, then draws new rows.\n\n"
          "Build one with ``from_df`` (or ``from_frameport`` / ``from_profileset``), train it with ``fit``\n"
          "(alias ``learn``) and draw rows with ``sample`` (alias ``synthesize``).");
    b.method("__init__", {"self", br::arg("profileset").annotate(MetaCollection),
                          br::arg("encoderset").annotate(TransformerCollection),
                          br::arg("inverse_encoderset").annotate(TransformerCollection),
                          br::arg("learnerset").annotate(ModelCollection)},
             init);
    b.classmethod("from_frameport",
                  {"cls", br::arg("frameport").annotate(DataInterface), br::arg("config").def_none()}, from_frameport,
                  "A synthesizer built from a data interface: infers the metas, then builds as from_profileset.", TS);
    b.classmethod("from_profileset",
                  {"cls", br::arg("profileset").annotate(MetaCollection), br::arg("config").def_none()},
                  from_profileset,
                  "A synthesizer built from a meta collection alone: transformers and models, no table read.", TS);
    b.staticmethod("_check_distributed_args", {"batch_size", "num_workers"}, check_distributed_args,
                   "Refuses a batch size that cannot be split evenly over the workers, at least 8 rows each.");
    b.staticmethod("_rows_for_workers",
                   {br::arg("num_rows").is(&PyLong_Type), br::arg("num_workers").is(&PyLong_Type)},
                   rows_for_workers,
                   "The rows the workers share evenly (rows per worker times workers): the largest batch size\n"
                   "they can split over the table.  Refuses a table with fewer than 8 rows per worker when\n"
                   "several workers train.",
                   int_type);
    b.method("_check_batch_size",
             {"self", br::arg("batch_size").is(&PyLong_Type), br::arg("num_rows").is(&PyLong_Type),
              br::arg("num_workers").is(&PyLong_Type)},
             check_batch_size,
             "The batch size to train with: at most the rows the workers share evenly (lowered with a\n"
             "warning); a table too small for the workers is refused.",
             int_type);
    b.method("fit",
             {"self", br::arg("df").annotate(DataFrameType),
              br::arg("batch_size").is(&PyLong_Type).def(py::int_(1024)),
              br::arg("epochs").is(&PyLong_Type).def(py::int_(400)),
              br::arg("steps_per_epoch").is(&PyLong_Type).def(py::int_(50)),
              br::arg("num_workers").is(&PyLong_Type).def(py::int_(1)),
              br::arg("callbacks").is_optional(&PyList_Type).def_none(),
              br::arg("verbose").is(&PyLong_Type).def(py::int_(1))},
             fit,
             "Trains every model on the DataFrame (its columns must be the synthesizer's, in any order) and\n"
             "returns the synthesizer.  With one worker training runs here; with more, on Spark workers.",
             TS);
    b.method("_sample_tensors",
             {"self", br::arg("num_rows").is(&PyLong_Type), br::arg("seed").is_optional(&PyLong_Type).def_none()},
             sample_tensors, "Samples the models and turns their outputs back into one tensor per column.");
    b.method("sample",
             {"self", br::arg("num_rows").is_optional(&PyLong_Type).def_none().annotate(optional_int),
              br::arg("seed").is_optional(&PyLong_Type).def_none().annotate(optional_int), br::varkw("kwargs")},
             sample,
             "Draws num_rows rows (by default as many as the table the synthesizer was built from) as a\n"
             "DataFrame of the kind last fitted on; a seed makes the sample repeatable.  Further keywords go\n"
             "to the data interface (a Spark frame needs spark=<session>).",
             DataFrameType);
    b.classmethod("from_df", {"cls", br::arg("df").annotate(DataFrameType), br::arg("config").def_none()}, from_df,
                  "A synthesizer built from a pandas or Spark DataFrame.", TS);
    b.property("n_training_epochs", n_training_epochs,
               nullptr, "Epochs the neural model has trained over all fits (None before a fit or without one).");
    deps->cls = b.build();
}
