"""The progress and memory-release training callbacks."""
import gc
import math
import pickle
from types import SimpleNamespace

import numpy as np
import pytest
import tensorflow as tf

from vantorel3.model.callbacks import GarbageCollector, ProgressManager

FRAMES = "\u280f\u281b\u2839\u283c\u2836\u2827"


def tiny_model():
    inputs = tf.keras.Input((2,))
    model = tf.keras.Model(inputs, tf.keras.layers.Dense(1)(inputs))
    model.compile(optimizer="sgd", loss="mse")
    return model


def tiny_data():
    x = np.zeros((8, 2), np.float32)
    return tf.data.Dataset.from_tensor_slices((x, x[:, :1])).batch(4).repeat()


def with_optimizer_steps(callback, steps):
    callback.model = SimpleNamespace(optimizer=SimpleNamespace(iterations=tf.Variable(steps, dtype=tf.int64)))
    return callback


def test_progress_defaults_and_argument_types():
    p = ProgressManager()
    assert (p.monitor, p.verbose, p._epoch) == ("loss", 1, 0)
    q = ProgressManager("kl_loss", 2)
    assert (q.monitor, q.verbose) == ("kl_loss", 2)
    for kwargs, arg, expected, got in [
        ({"verbose": True}, "verbose", "int", "bool"),
        ({"verbose": 1.0}, "verbose", "int", "float"),
        ({"monitor": None}, "monitor", "str", "NoneType"),
        ({"monitor": None, "verbose": True}, "monitor", "str", "NoneType"),  # monitor is tested first
    ]:
        with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected {expected}, got {got}\)"):
            ProgressManager(**kwargs)


def test_epoch_line(capsys):
    p = ProgressManager()
    p.on_epoch_begin(0)
    p.on_epoch_end(0, {"loss": 0.4567})
    assert capsys.readouterr().out == "\rTraining epoch  1 loss=0.46  "
    p.on_epoch_begin(99)
    p.on_epoch_end(5, logs={"loss": 1})
    assert capsys.readouterr().out == "\rTraining epoch 100 loss=1.00  "


@pytest.mark.parametrize(
    "value, shown", [(0.4567, "0.46"), (123.456, "123.46"), (12, "12.00"), (-0.5, "-0.50"), (math.nan, "nan "),
                     (np.float32(0.125), "0.12")]
)
def test_metric_formatting(capsys, value, shown):
    p = ProgressManager()
    p.on_epoch_begin(9)
    p.on_epoch_end(9, {"loss": value})
    assert capsys.readouterr().out == f"\rTraining epoch 10 loss={shown}  "


@pytest.mark.parametrize("steps, frame", [(7, 1), (6, 0), (12, 0), (5, 5)])
def test_batch_line_frame_follows_optimizer_steps(capsys, steps, frame):
    p = with_optimizer_steps(ProgressManager("loss", 2), steps)
    p.on_train_batch_end(3, {"loss": 0.5})
    assert capsys.readouterr().out == f"\r{FRAMES[frame]} Training epoch  1 loss=0.50  "


def test_verbosity_levels(capsys):
    loud = with_optimizer_steps(ProgressManager("loss", 3), 0)
    loud.on_epoch_end(0, {"loss": 1.0})  # nothing at epoch end above 1
    loud.on_train_batch_end(0, {"loss": 1.0})
    assert capsys.readouterr().out == f"\r{FRAMES[0]} Training epoch  1 loss=1.00  "

    for level in (0, -1):
        quiet = ProgressManager("loss", level)
        quiet.on_train_batch_end(0, None)  # logs and model never read
        quiet.on_epoch_end(0, None)
        quiet.on_train_end()
    assert capsys.readouterr().out == ""

    live = ProgressManager()
    live.verbose = 0
    live.on_epoch_end(0, {"loss": 1.0})
    live.on_train_end()
    assert capsys.readouterr().out == ""


def test_missing_monitor_raises_only_where_a_line_is_due():
    epoch_level = ProgressManager("loss", 1)
    epoch_level.on_train_batch_end(0, {})
    with pytest.raises(KeyError):
        epoch_level.on_epoch_end(0, {})
    batch_level = with_optimizer_steps(ProgressManager("loss", 2), 0)
    batch_level.on_epoch_end(0, {})
    with pytest.raises(KeyError):
        batch_level.on_train_batch_end(0, {})
    with pytest.raises(TypeError):
        batch_level.on_train_batch_end(0, None)


def test_progress_inside_fit(capsys):
    tiny_model().fit(tiny_data(), epochs=2, steps_per_epoch=3, verbose=0, callbacks=[ProgressManager()])
    out = capsys.readouterr().out
    assert out.startswith("\rTraining epoch  1 loss=")
    assert "\rTraining epoch  2 loss=" in out
    assert out.endswith("\nTraining Complete.\n")

    tiny_model().fit(tiny_data(), epochs=1, steps_per_epoch=2, verbose=0, callbacks=[ProgressManager("loss", 2)])
    out = capsys.readouterr().out
    assert out.startswith(f"\r{FRAMES[1]} Training epoch  1 loss=")
    assert f"\r{FRAMES[2]} Training epoch  1 loss=" in out
    assert out.endswith("\nTraining Complete.\n")


@pytest.mark.parametrize(
    "make_strategy",
    [lambda: tf.distribute.MirroredStrategy(["/cpu:0"]), lambda: tf.distribute.OneDeviceStrategy("/cpu:0")],
    ids=["mirrored", "one device"],
)
def test_batch_lines_under_a_distribution_strategy(capsys, make_strategy):
    # Under a strategy the optimizer's step counter is a distributed variable, as in distributed training.
    chosen = make_strategy()
    with chosen.scope():
        model = tiny_model()
    model.fit(tiny_data(), epochs=1, steps_per_epoch=2, verbose=0, callbacks=[ProgressManager("loss", 2)])
    out = capsys.readouterr().out
    assert out.startswith(f"\r{FRAMES[1]} Training epoch  1 loss=")
    assert f"\r{FRAMES[2]} Training epoch  1 loss=" in out and out.endswith("\nTraining Complete.\n")


@pytest.fixture
def full_collections():
    """Records the generations of the collections run explicitly while the test runs."""
    seen = []

    def record(phase, info):
        if phase == "start":
            seen.append(info["generation"])

    gc.callbacks.append(record)
    gc.disable()  # no automatic collections in the count
    try:
        yield seen
    finally:
        gc.enable()
        gc.callbacks.remove(record)


def test_garbage_collector_every_tenth_epoch(full_collections):
    sweeper = GarbageCollector()
    for epoch in range(0, 101):
        sweeper.on_epoch_end(epoch)
    assert full_collections.count(2) == 11  # 0, 10, ..., 100


def test_garbage_collector_inside_fit(full_collections):
    sweeper = GarbageCollector()
    sweeper.verbose = 0  # what the Spark trainer sets on non-chief workers
    tiny_model().fit(tiny_data(), epochs=1, steps_per_epoch=1, verbose=0, callbacks=[sweeper])
    assert full_collections.count(2) == 1


def test_callbacks_pickle():
    p = ProgressManager("kl_loss", 2)
    p._epoch = 4
    back = pickle.loads(pickle.dumps(p))
    assert type(back) is ProgressManager and (back.monitor, back.verbose, back._epoch) == ("kl_loss", 2, 4)
    assert type(pickle.loads(pickle.dumps(GarbageCollector()))) is GarbageCollector
