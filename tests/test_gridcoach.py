"""Distributed training on Spark: the rendezvous, the batches of a task, and whole
barrier stages on a tiny Keras model in local Spark."""
import json
import os
import socket
import subprocess
import sys
import textwrap

from pyspark import cloudpickle
import numpy as np
import pytest
import tensorflow as tf
from pyspark.sql import Row

from vantorel3.model import gridcoach
from vantorel3.model.gridcoach import SparkTrainFunction, fit_model_on_spark

# Spark's Python workers cannot import this test module, so the tiny model,
# its data interface and its callback travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


# ------------------------------------------------------------------ fixtures


class TinyModel(tf.keras.Model):
    """y = a * x + b, rebuilt and compiled from its config like the deep table model."""

    global_batch_size = None

    @classmethod
    def build_new(cls, legacy=False):
        x = tf.keras.Input(shape=(1,), name="x")
        y = tf.keras.layers.Dense(1, name="dense")(x)
        model = cls(inputs=x, outputs=y)
        model.legacy = legacy
        model._compile()
        return model

    def _compile(self):
        optimizers = tf.keras.optimizers.legacy if self.legacy else tf.keras.optimizers
        self.compile(optimizer=optimizers.Adam(0.05), loss="mse")

    def get_config(self):
        config = super().get_config()
        config["legacy"] = self.legacy
        return config

    @classmethod
    def from_config(cls, config, custom_objects=None):
        config = dict(config)
        legacy = config.pop("legacy", False)
        model = super().from_config(config, custom_objects)
        model.legacy = legacy
        model._compile()
        return model


def to_features(batch):
    return batch["x"][:, None], batch["y"][:, None]


def process_row(row, schema, profileset):
    if profileset == "fail":
        raise ValueError("cannot process this row")
    return {name: float(row[name]) for name in schema}


class TinyFrameport:
    """What distributed training reads of a Spark data interface."""

    process_data_row = staticmethod(process_row)

    def __init__(self, df):
        self._df = df
        self.num_rows = df.count()
        self._schema = {field.name: field.dataType for field in df.schema.fields}

    def _get_tf_signature(self, profileset, batch_size):
        return {name: tf.TensorSpec((batch_size,), tf.float32) for name in self._schema}


class RecordTask(tf.keras.callbacks.Callback):
    """Writes, at the end of a task's training, its TF_CONFIG, its own verbosity and its weights."""

    def __init__(self, folder):
        super().__init__()
        self.folder = folder
        self.verbose = 1

    def on_train_end(self, logs=None):
        config = json.loads(os.environ["TF_CONFIG"])
        index = config["task"]["index"]
        with open(os.path.join(self.folder, f"task{index}.json"), "w") as f:
            json.dump({"tf_config": config, "verbose": self.verbose}, f)
        np.savez(os.path.join(self.folder, f"weights{index}.npz"), *self.model.get_weights())


def line_frame(spark, num_rows):
    return spark.createDataFrame([(float(i % 10) / 10, 2.0 * (i % 10) / 10 + 1.0) for i in range(num_rows)], ["x", "y"])


# ------------------------------------------------------------------ rendezvous


class FakeInfo:
    def __init__(self, address):
        self.address = address


class FakeContext:
    """A barrier task context whose other tasks have published their endpoints already."""

    def __init__(self, addresses, partition, others):
        self.addresses = addresses
        self.partition = partition
        self.others = others
        self.gathered = None

    def getTaskInfos(self):
        return [FakeInfo(address) for address in self.addresses]

    def partitionId(self):
        return self.partition

    def allGather(self, message):
        self.gathered = message
        host, port = message.split(":")
        # The probe still holds its port while the tasks meet.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as other:
            with pytest.raises(OSError):
                other.bind((host, int(port)))
        endpoints = list(self.others)
        endpoints.insert(self.partition, message)
        return endpoints


@pytest.fixture
def clean_tf_config(monkeypatch):
    monkeypatch.delenv("TF_CONFIG", raising=False)


@pytest.mark.usefixtures("clean_tf_config")
@pytest.mark.parametrize(
    "addresses, partition",
    [
        (["127.0.0.1:40001"], 0),
        (["127.0.0.1:40001", "127.0.0.1:40002", "127.0.0.1:40003"], 2),
        (["127.0.0.1:40001", "127.0.0.1:40001"], 1),  # two tasks on one executor
    ],
)
def test_tf_config_lists_every_endpoint_in_partition_order(addresses, partition):
    others = [f"10.0.0.{i}:5000" for i in range(len(addresses) - 1)]
    context = FakeContext(addresses, partition, others)
    SparkTrainFunction.set_tf_config(object.__new__(SparkTrainFunction), context)

    text = os.environ["TF_CONFIG"]
    host, port = context.gathered.split(":")
    assert host == "127.0.0.1" and port != "40001"  # the executor's own port is never used
    workers = others[:partition] + [context.gathered] + others[partition:]
    assert text == json.dumps({"cluster": {"worker": workers}, "task": {"type": "worker", "index": partition}})
    # The port is released once TF_CONFIG is written, for TensorFlow's server to take.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.bind((host, int(port)))


@pytest.mark.usefixtures("clean_tf_config")
def test_a_port_that_cannot_be_bound_names_host_and_port():
    # 192.0.2.1 is a documentation address: no interface of this machine has it.
    context = FakeContext(["192.0.2.1:7077"], 0, [])
    with pytest.raises(OSError, match=r"192\.0\.2\.1:0"):
        SparkTrainFunction.set_tf_config(object.__new__(SparkTrainFunction), context)
    assert context.gathered is None
    assert "TF_CONFIG" not in os.environ


# ------------------------------------------------------------------ batches of one task


@pytest.mark.parametrize(
    "task_type, task_id, chief",
    [("worker", 0, True), ("chief", 3, True), ("worker", 1, False), ("evaluator", 0, False), ("ps", 0, False)],
)
def test_is_chief(task_type, task_id, chief):
    assert SparkTrainFunction._is_chief(task_type, task_id) is chief


def test_generate_data_yields_full_batches_of_processed_rows():
    rows = [Row(x=float(i), y=float(10 * i)) for i in range(7)]
    seen = []

    def process(row, schema, profileset):
        seen.append((row, schema, profileset))
        return {"x": row["x"] + 0.5, "y": row["y"]}

    batches = list(SparkTrainFunction.generate_data(rows, process, {"x": "s"}, "metas", 3))
    assert [dict(b) for b in batches] == [
        {"x": [0.5, 1.5, 2.5], "y": [0.0, 10.0, 20.0]},
        {"x": [3.5, 4.5, 5.5], "y": [30.0, 40.0, 50.0]},
    ]  # the seventh row, an incomplete batch, is dropped
    assert seen[0] == ({"x": 0.0, "y": 0.0}, {"x": "s"}, "metas") and len(seen) == 7

    with pytest.raises(TypeError, match="Argument 'batch_size' has incorrect type"):
        SparkTrainFunction.generate_data(rows, process, {}, None, True)


@pytest.mark.parametrize(
    "partition_rows, epochs, steps, batch_size, replays",
    [
        (1000, 1, 10, 100, 1),
        (1000, 2, 10, 100, 2),
        (1000, 1, 3, 100, 1),
        (333, 1, 10, 100, 4),  # a third of 1,000 rows still gives the full ten batches
        (10, 1, 4, 40, 16),  # fewer rows than one batch: they repeat
        (250, 0, 10, 100, 0),
        (250, 1, 0, 100, 0),
        (0, 1, 10, 100, 0),
        (3, 10**12, 10**6, 2**40, -(-(10**18 * 2**40) // 3)),
    ],
)
def test_every_partition_is_replayed_into_enough_batches(partition_rows, epochs, steps, batch_size, replays):
    assert SparkTrainFunction._replay_count(partition_rows, 1000, epochs, steps, batch_size) == replays
    if partition_rows and replays < 100:
        batches = replays * partition_rows // batch_size
        assert batches >= epochs * steps


def test_an_empty_table_cannot_be_replayed():
    with pytest.raises(ZeroDivisionError):
        SparkTrainFunction._replay_count(0, 0, 1, 10, 100)


# ------------------------------------------------------------------ the driver's checks


@pytest.mark.parametrize(
    "override, name",
    [
        ({"batch_size": True}, "batch_size"),
        ({"epochs": 1.0}, "epochs"),
        ({"steps_per_epoch": "3"}, "steps_per_epoch"),
        ({"num_workers": None}, "num_workers"),
        ({"callbacks": ()}, "callbacks"),
        ({"verbose": False}, "verbose"),
        ({"batch_size": "8", "callbacks": ()}, "batch_size"),  # in parameter order
    ],
)
def test_argument_types_are_checked_first(override, name):
    kwargs = dict(batch_size=8, epochs=1, steps_per_epoch=1, num_workers=2, callbacks=None, verbose=0)
    kwargs.update(override)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        fit_model_on_spark(None, None, None, None, **kwargs)


def test_a_data_interface_without_row_processing_is_refused_before_any_job():
    class PandasLike:
        num_rows = 10

    with pytest.raises(AttributeError, match="process_data_row"):
        fit_model_on_spark(TinyModel.build_new(), PandasLike(), to_features, None, 8, 1, 1, 2)


# ------------------------------------------------------------------ barrier stages in local Spark


@pytest.mark.tf_cluster
def test_two_workers_train_and_the_driver_takes_worker_zero(spark, tmp_path):
    model = TinyModel.build_new()
    before = [w.copy() for w in model.get_weights()]
    callback = RecordTask(str(tmp_path))
    frameport = TinyFrameport(line_frame(spark, 300))

    result = fit_model_on_spark(
        model, frameport, to_features, None, batch_size=20, epochs=2, steps_per_epoch=4, num_workers=2,
        callbacks=[callback], verbose=0,
    )

    assert result is model
    tasks = [json.loads((tmp_path / f"task{i}.json").read_text()) for i in range(2)]
    endpoints = tasks[0]["tf_config"]["cluster"]["worker"]
    assert len(endpoints) == 2 and len(set(endpoints)) == 2
    for index, task in enumerate(tasks):
        assert task["tf_config"] == {"cluster": {"worker": endpoints}, "task": {"type": "worker", "index": index}}
    # Only the chief keeps its callbacks' verbosity; the driver's callback is untouched.
    assert [task["verbose"] for task in tasks] == [1, 0] and callback.verbose == 1

    chief = np.load(tmp_path / "weights0.npz")
    trained = model.get_weights()
    assert all(np.array_equal(w, chief[f"arr_{i}"]) for i, w in enumerate(trained))
    assert not all(np.array_equal(w, b) for w, b in zip(trained, before))
    assert model.history.epoch == [0, 1] and len(model.history.history["loss"]) == 2
    assert model.history.model is model
    assert int(model.optimizer.iterations.numpy()) == 8  # two epochs of four steps


@pytest.mark.tf_cluster
def test_a_legacy_optimizer_brings_weights_but_no_history(spark):
    model = TinyModel.build_new(legacy=True)
    earlier = tf.keras.callbacks.History()
    model.history = earlier
    before = [w.copy() for w in model.get_weights()]
    frameport = TinyFrameport(line_frame(spark, 200))

    fit_model_on_spark(model, frameport, to_features, None, 20, 1, 3, 2)

    assert model.history is earlier
    assert not all(np.array_equal(w, b) for w, b in zip(model.get_weights(), before))


@pytest.mark.tf_cluster
def test_a_failing_task_fails_the_stage_and_leaves_the_model(spark):
    model = TinyModel.build_new()
    before = [w.copy() for w in model.get_weights()]
    frameport = TinyFrameport(line_frame(spark, 100))
    with pytest.raises(Exception, match="cannot process this row"):
        fit_model_on_spark(model, frameport, to_features, "fail", 10, 1, 2, 2)
    assert all(np.array_equal(w, b) for w, b in zip(model.get_weights(), before))
    assert int(model.optimizer.iterations.numpy()) == 0


THREE_WORKERS = textwrap.dedent(
    """
    import os, sys
    sys.path.insert(0, {tests!r})
    os.environ["PYSPARK_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession
    import test_gridcoach as t

    spark = (SparkSession.builder.master("local[3]").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "3").getOrCreate())
    # 1,000 rows over three workers (batch 100, ten steps); then 150 rows, so that
    # every partition holds fewer rows than one batch of 96.
    for rows, batch, steps in [(1000, 100, 10), (150, 96, 3)]:
        model = t.TinyModel.build_new()
        t.fit_model_on_spark(model, t.TinyFrameport(t.line_frame(spark, rows)), t.to_features, None,
                             batch, 1, steps, 3)
        print("steps", int(model.optimizer.iterations.numpy()), "epochs", model.history.epoch, flush=True)
    spark.stop()
    """
)


@pytest.mark.tf_cluster
def test_three_workers_with_uneven_and_short_partitions_finish():
    tests = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(
        [sys.executable, "-c", THREE_WORKERS.format(tests=tests)],
        capture_output=True, text=True, timeout=400,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([tests, os.environ.get("PYTHONPATH", "")])},
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-2:] == ["steps 10 epochs [0]", "steps 3 epochs [0]"]


@pytest.mark.tf_cluster
def test_a_synthesizer_trains_on_two_workers_and_samples(spark):
    from vantorel_datasets import tables
    from vantorel3.model.models.neurallearner import DeepTableModel
    from vantorel3.synthesizer.rowforge import TableSynthesizer

    table = tables.mixed.load_spark(spark=spark)
    synthesizer = TableSynthesizer.from_df(table)
    synthesizer.fit(table, batch_size=32, epochs=2, steps_per_epoch=3, num_workers=2, verbose=0)

    deep = next(m for m in synthesizer.learnerset.models if isinstance(m, DeepTableModel))
    assert deep.history.epoch == [0, 1] and len(deep.history.history["loss"]) == 2
    assert synthesizer.n_training_epochs == 2
    sample = synthesizer.sample(25, spark=spark).toPandas()
    assert list(sample.columns) == table.columns and len(sample) == 25
