"""The deep table model: network, configuration, training step, sampling, callbacks and pickling."""
import os
import pickle
import subprocess
import sys
import textwrap
from collections import OrderedDict

import cloudpickle
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3.frameport import PandasDataInterface
from vantorel3.layer import HighDimEngine
from vantorel3.meta import AffineMeta, MetaCollection
from vantorel3.model import ModelCollection
from vantorel3.model.callbacks import GarbageCollector
from vantorel3.model.models import DeepTableModel
from vantorel3.transformer import TransformerCollection

TYPE_ERROR = r"Argument '{}' has incorrect type \(expected {}, got {}\)"
ROWS = 96
BATCH = 32


def mixed_frame(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    amount = rng.gamma(2.0, 30.0, rows)
    amount[rng.random(rows) < 0.2] = np.nan
    city = np.array(["paris", "lyon", "nice"], dtype=object)[rng.integers(0, 3, rows)]
    city[rng.random(rows) < 0.1] = None
    return pd.DataFrame(
        {
            "amount": amount,
            "city": city,
            "flag": rng.random(rows) < 0.3,
            "score": rng.normal(size=rows),
            "when": pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90 * 86400, rows), "s")),
        }
    )


@pytest.fixture(scope="module")
def table():
    frameport = PandasDataInterface(mixed_frame())
    profileset = MetaCollection.from_frameport(frameport)
    forward = TransformerCollection.from_profileset(profileset)
    dataset = frameport.get_tf_dataset(profileset, BATCH).repeat().map(forward).prefetch(2)
    return profileset, dataset


@pytest.fixture(scope="module")
def trained(table):
    profileset, dataset = table
    model = DeepTableModel(profileset)
    model.fit(dataset, epochs=2, steps_per_epoch=3, verbose=0, callbacks=model.get_callbacks(False))
    return model


def numeric_metas(*names):
    return MetaCollection(
        metas=[AffineMeta(name=n, observed_dtype="float64", quantiles=[0.0, 0.5, 1.0]) for n in names], num_rows=10
    )


# ---------------------------------------------------------- network and config


def test_construction(table):
    profileset, _ = table
    model = DeepTableModel(profileset)
    assert model.name == "DeepTableModel" and model.profileset is profileset
    assert type(model.engine) is HighDimEngine and model.engine.latent_dim == 32
    assert (model._patience, model.global_batch_size) == (10, None)
    optimizer = model.optimizer
    assert type(optimizer) is tf.keras.optimizers.Adam
    assert np.isclose(float(optimizer.learning_rate), 0.001) and optimizer.clipnorm == 1.0
    assert model.cols == sorted(model.cols) and "amount_missing_values" in model.cols
    assert list(model.loss) == list(model.output_collection.losses)
    assert list(model.sampling_collection) == list(model.output_collection)

    other = DeepTableModel.from_profileset(profileset, name="x")
    assert other.name == "x" and other.cols == model.cols
    assert other.engine is not model.engine and other.optimizer is not model.optimizer
    assert not set(map(id, other.layers)) & set(map(id, model.layers))
    assert DeepTableModel(numeric_metas("b", "a"), name="").cols == ["a", "b"]
    assert DeepTableModel(numeric_metas("b"), HighDimEngine(latent_dim=4)).engine.latent_dim == 4


def test_construction_errors():
    with pytest.raises(TypeError, match=TYPE_ERROR.format("name", "str", "int")):
        DeepTableModel(numeric_metas("a"), name=5)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'inputs'"):
        DeepTableModel(numeric_metas("a"), inputs=[])


def test_config_round_trip(trained):
    config = trained.get_config()
    assert list(config)[-3:] == ["__class__", "profileset", "engine"] and config["name"] == "DeepTableModel"
    back = DeepTableModel.from_config(config)
    assert type(back) is DeepTableModel and back.name == trained.name and back.cols == trained.cols
    assert back.engine.get_config() == trained.engine.get_config()
    assert back.profileset.get_config() == trained.profileset.get_config()
    assert int(back.optimizer.iterations) == 0
    assert not all(np.array_equal(a, b) for a, b in zip(back.get_weights(), trained.get_weights()))


def test_config_errors(trained):
    config = trained.get_config()
    Sub = type("Sub", (DeepTableModel,), {})
    with pytest.raises(AssertionError, match="config for the SamplingModel class, not this class which is a DeepTableModel"):
        DeepTableModel.from_config({**config, "__class__": "SamplingModel"})
    with pytest.raises(AssertionError, match="not this class which is a Sub"):
        Sub.from_config(config)
    assert type(Sub.from_config({**config, "__class__": "Sub"})) is Sub
    with pytest.raises(KeyError, match="name"):
        DeepTableModel.from_config({k: v for k, v in config.items() if k != "name"})
    with pytest.raises(KeyError, match="profileset"):
        DeepTableModel.from_config({k: v for k, v in config.items() if k != "profileset"})
    with pytest.raises(AttributeError):
        DeepTableModel.from_config({**config, "engine": {**config["engine"], "__class__": "Nope"}})
    with pytest.raises(TypeError, match=TYPE_ERROR.format("config", "dict", "collections.OrderedDict")):
        DeepTableModel.from_config(OrderedDict(config))


# -------------------------------------------------------------- training


def test_fit_in_memory_through_the_collection(table, capsys):
    profileset, dataset = table
    model = DeepTableModel(profileset)
    ModelCollection(models=[model]).fit(dataset, epochs=2, steps_per_epoch=3)
    assert int(model.optimizer.iterations) == 6
    assert {"loss", "kl_loss"} <= set(model.history.history) and model.history.epoch == [0, 1]
    out = capsys.readouterr().out
    assert "\rTraining epoch  1 loss=" in out and "\rTraining epoch  2 loss=" in out
    assert out.endswith("\nTraining Complete.\n")
    # The step is graph code: a further fit runs the traced function again.
    traced = model.train_function.experimental_get_tracing_count()
    model.fit(dataset, epochs=1, steps_per_epoch=2, verbose=0)
    assert model.train_function.experimental_get_tracing_count() == traced
    assert int(model.optimizer.iterations) == 8


def per_row_losses(model, targets, predictions):
    """Every head's loss of every row, with one-value targets shaped as their predictions."""
    out = {}
    for name, head_loss in model.output_collection.losses.items():
        target = tf.reshape(targets[name], predictions[name].shape)
        out[name] = head_loss(target, predictions[name]).numpy()
        assert out[name].shape == (BATCH,)
    return out


def test_loss_is_the_masked_row_sum_over_the_divisor(table):
    profileset, dataset = table
    model = DeepTableModel(profileset)
    batch = next(iter(dataset))
    targets = {name: batch[name] for name in model.loss}
    masks = model.output_collection.get_loss_masks(targets)
    assert set(masks) == {"amount", "city"}
    predictions = model({name: batch[name] for name in model.input_names})
    kl = float(tf.add_n(model.losses))

    rows = sum(loss * (masks[name].numpy() if name in masks else 1.0)
               for name, loss in per_row_losses(model, targets, predictions).items())
    for global_batch_size, divisor in [(None, BATCH), (0, BATCH), (2 * BATCH, 2 * BATCH)]:
        model.global_batch_size = global_batch_size
        loss = model.compute_loss(y=targets, y_pred=predictions, sample_weight=masks)
        assert np.isclose(float(loss), rows.sum() / divisor + kl, rtol=1e-5)


def test_a_row_with_mask_weight_zero_adds_nothing(table):
    profileset, dataset = table
    model = DeepTableModel(profileset)
    batch = next(iter(dataset))
    targets = {name: batch[name] for name in model.loss}
    masks = model.output_collection.get_loss_masks(targets)
    predictions = model({name: batch[name] for name in model.input_names})
    missing = masks["amount"].numpy() == 0
    assert 0 < missing.sum() < BATCH
    # Moving the target of a masked row changes nothing; moving a counted row does.
    for rows, changes in [(missing, False), (~missing, True)]:
        moved = {**targets, "amount": tf.where(rows, targets["amount"] + 100.0, targets["amount"])}
        before = float(model.compute_loss(y=targets, y_pred=predictions, sample_weight=masks))
        after = float(model.compute_loss(y=moved, y_pred=predictions, sample_weight=masks))
        assert np.isclose(before, after) != changes


def test_a_batch_without_a_feature_fails_before_training(table):
    profileset, dataset = table
    model = DeepTableModel(profileset)
    broken = dataset.map(lambda batch: {k: v for k, v in batch.items() if k != "score"})
    with pytest.raises(KeyError, match="score"):
        model.fit(broken, epochs=1, steps_per_epoch=1, verbose=0)
    assert int(model.optimizer.iterations) == 0


# -------------------------------------------------------------- sampling


def test_sample(trained):
    first, second = trained.sample(10, 7), trained.sample(10, 7)
    assert type(first) is dict and list(first) == list(trained.sampling_collection)
    for name, values in first.items():
        assert values.shape[0] == 10
        np.testing.assert_array_equal(values, second[name])
    assert not np.array_equal(trained.sample(50, 0)["score"], trained.sample(50, 0)["score"])
    assert not np.array_equal(trained.sample(50)["score"], trained.sample(50)["score"])
    for args, kwargs, arg, got in [((10, True), {}, "seed", "bool"), ((10.0,), {}, "num_rows", "float"),
                                   ((10,), {"seed": 2.5}, "seed", "float")]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format(arg, "int", got)):
            trained.sample(*args, **kwargs)


def renamed(value, names):
    """A config with every column name replaced as `names` says, the indicator columns' names with them."""
    if isinstance(value, dict):
        return {renamed(k, names): renamed(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [renamed(v, names) for v in value]
    if isinstance(value, str):
        for old, new in names.items():
            if value == old or value.startswith(old + "_missing_values"):
                return new + value[len(old):]
    return value


def test_any_column_name_trains_and_samples():
    # Names as a caller may give them in a meta collection, past the data interfaces' own renaming: two of
    # them differ only in characters that graph names refuse, and must not get one layer name.
    names = {"amount": "_amount\\x", "city": "город и", "flag": "a b", "score": "a\\b", "when": "-when/то"}
    frameport = PandasDataInterface(mixed_frame())
    profileset = MetaCollection.from_dict(renamed(MetaCollection.from_frameport(frameport).get_config(), names))
    assert list(profileset.keys()) == list(names.values())
    forward = TransformerCollection.from_profileset(profileset)
    inverse = TransformerCollection.from_profileset(profileset, inverse=True)
    batches = frameport.get_tf_dataset(MetaCollection.from_frameport(frameport), BATCH)
    features = batches.map(lambda b: {renamed(k, names): v for k, v in b.items()}).repeat().map(forward)
    model = DeepTableModel(profileset)
    model.fit(features, epochs=1, steps_per_epoch=2, verbose=0)
    out = inverse(model.sample(5, 3))
    assert set(out) == set(names.values()) | {"_amount\\x_missing_values", "город и_missing_values"}
    assert set(out["город и"].numpy()) <= {b"paris", b"lyon", b"nice", b"\xef\xbf\xbd"}


def test_callbacks(trained):
    local, distributed = trained.get_callbacks(False), trained.get_callbacks(distributed=1)
    stopping, plateau = local
    assert type(stopping) is tf.keras.callbacks.EarlyStopping and type(plateau) is tf.keras.callbacks.ReduceLROnPlateau
    assert (stopping.monitor, stopping.monitor_op, stopping.patience, stopping.restore_best_weights) == ("loss", np.less, 10, True)
    assert abs(stopping.min_delta) == 0.0001  # Keras keeps it signed by the mode
    assert (plateau.monitor, plateau.factor, plateau.patience) == ("loss", 0.5, 5)
    assert [type(c) for c in distributed] == [type(stopping), type(plateau), GarbageCollector]
    assert not {id(c) for c in local} & {id(c) for c in trained.get_callbacks(False)}
    # They travel to the Spark tasks inside the trainer's function (cloudpickle, as Spark ships code).
    shipped = cloudpickle.loads(cloudpickle.dumps(distributed))
    assert [type(c) for c in shipped] == [type(c) for c in distributed] and shipped[1].patience == 5
    with pytest.raises(TypeError):
        trained.get_callbacks()


def test_fit_spark_checks_its_arguments_first(trained):
    for kwargs, arg, expected, got in [({"callbacks": ()}, "callbacks", "list", "tuple"),
                                       ({"verbose": True}, "verbose", "int", "bool"),
                                       ({"batch_size": 8.0}, "batch_size", "int", "float")]:
        args = dict(frameport=None, encoderset=None, profileset=None, batch_size=8, epochs=1, steps_per_epoch=1,
                    num_workers=2)
        args.update(kwargs)
        with pytest.raises(TypeError, match=TYPE_ERROR.format(arg, expected, got)):
            trained.fit_spark(**args)
    # The arguments reach the Spark trainer, which needs a Spark data interface.
    with pytest.raises(AttributeError, match="process_data_row"):
        trained.fit_spark(None, None, None, 8, 1, 1, 2)


# -------------------------------------------------------------- pickling


def test_pickle_round_trip_in_another_process(trained, tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(trained))
    expected = {name: values.numpy() for name, values in trained.sample(64, 11).items()}
    np.savez(tmp_path / "expected.npz", **expected)
    code = textwrap.dedent(
        f"""
        import pickle, numpy as np
        model = pickle.loads(open({str(path)!r}, "rb").read())
        expected = np.load({str(tmp_path / "expected.npz")!r})
        drawn = model.sample(64, 11)
        assert list(drawn) == list(expected.files), (list(drawn), expected.files)
        for name in expected.files:
            np.testing.assert_allclose(drawn[name].numpy(), expected[name], rtol=1e-5, atol=1e-6)
        print(type(model).__name__, int(model.optimizer.iterations), model.history.epoch, sorted(model.history.history))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"})
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == f"DeepTableModel 6 [0, 1] {sorted(trained.history.history)}"


def test_pickle_keeps_weights_optimizer_and_history(trained):
    back = pickle.loads(pickle.dumps(trained))
    assert all(np.array_equal(a, b) for a, b in zip(back.get_weights(), trained.get_weights()))
    assert [v.numpy().tolist() for v in back.optimizer.variables] == [
        v.numpy().tolist() for v in trained.optimizer.variables]
    assert back.history.history == trained.history.history and back.history.model is back
    assert repr(back.get_config()["profileset"]) == repr(trained.get_config()["profileset"])  # NaN-safe


def test_checks_skipped_under_optimisation():
    code = textwrap.dedent(
        """
        from vantorel3 import ColumnType
        from vantorel3.meta import AffineMeta, MetaCollection
        from vantorel3.model.models import DeepTableModel, EnumerationModel
        a = AffineMeta(name="a", observed_dtype=ColumnType.INTEGER, quantiles=[0.0, 1.0])
        b = AffineMeta(name="b", observed_dtype=ColumnType.INTEGER, quantiles=[0.0, 1.0])
        config = DeepTableModel(MetaCollection(metas=[a], num_rows=3)).get_config()
        config["__class__"] = "SamplingModel"
        print(type(DeepTableModel.from_config(config)).__name__)
        model = EnumerationModel(MetaCollection(metas=[a, b], num_rows=3), start=4, step=0)
        print(model.cols, model.step)
        config = model.get_config()
        config["__class__"] = "SamplingModel"
        print(type(EnumerationModel.from_config(config)).__name__)
        """
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=300,
                         env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"})
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split("\n")[:3] == ["DeepTableModel", "['a'] 0", "EnumerationModel"]
