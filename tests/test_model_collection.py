"""The model collection: keys, fits and merged samples."""
import math

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3.frameport import PandasDataInterface
from vantorel3.meta import CategoricalMeta, MetaCollection
from vantorel3.model import Model, ModelCollection
from vantorel3.model.callbacks import ProgressManager
from vantorel3.model.models import DeepTableModel, SamplingModel
from vantorel3.transformer import TransformerCollection

TYPE_ERROR = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


class Recorder(Model):
    """A model that records what the collection asks of it."""

    def __init__(self, cols, own=None, drawn=None):
        super().__init__(None, name="recorder")
        self._cols = list(cols)
        self.own = own if own is not None else ["own"]
        self.drawn = drawn if drawn is not None else {c: c for c in cols}
        self.calls = []

    @property
    def cols(self):
        return self._cols

    def get_callbacks(self, distributed):
        self.calls.append(("get_callbacks", distributed))
        return self.own

    def fit(self, data, epochs, steps_per_epoch, callbacks=None, verbose=0):
        self.calls.append(("fit", data, epochs, steps_per_epoch, list(callbacks), verbose))
        return self

    def fit_spark(self, frameport, encoderset, profileset, batch_size, epochs, steps_per_epoch, num_workers,
                  callbacks=None, verbose=0):
        self.calls.append(("fit_spark", frameport, batch_size, num_workers, list(callbacks), verbose))
        return self

    def sample(self, num_rows, seed=None):
        self.calls.append(("sample", num_rows, seed))
        return dict(self.drawn)


def test_keys_and_mapping():
    a, ab, ba = Recorder(["a"]), Recorder(["a", "b"]), Recorder(["b", "a"])
    models = ModelCollection(models=[a, ab, ba])
    assert list(models) == [("a",), ("a", "b"), ("b", "a")]
    assert models[("a", "b")] is ab and models.models == [a, ab, ba] and len(models) == 3
    assert models.get(("c",)) is None and ("b", "a") in models
    models.models.clear()
    assert len(models.models) == 3
    for key, got in [(["a"], "list"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format("key", "tuple", got)):
            models[key]
        with pytest.raises(TypeError):
            key in models
    with pytest.raises(KeyError):
        models[("c",)]


def test_two_models_with_one_key_are_refused():
    with pytest.raises(ValueError, match=r"same columns \('a', 'b'\)"):
        ModelCollection(models=[Recorder(["a", "b"]), Recorder(["c"]), Recorder(["a", "b"])])


def test_empty_collection():
    models = ModelCollection(models=[])
    assert models.fit(None, 1, 1) is models
    assert models.fit_spark(None, None, None, 8, 1, 1, 2) is models
    assert models.sample(3) == {} and len(models) == 0


def test_fit_shares_one_progress_callback_by_default():
    first, second = Recorder(["a"], own=["a-own"]), Recorder(["b"], own=[])
    models = ModelCollection(models=[first, second])
    assert models.fit("data", epochs=2, steps_per_epoch=3, verbose=2) is models
    (_, distributed), (name, data, epochs, steps, callbacks, verbose) = first.calls
    assert (distributed, name, data, epochs, steps, verbose) == (False, "fit", "data", 2, 3, 0)
    progress = callbacks[0]
    assert isinstance(progress, ProgressManager) and (progress.monitor, progress.verbose) == ("loss", 2)
    assert callbacks[1:] == ["a-own"]
    assert second.calls[1][4] == [progress]  # the same instance, and not the first model's own


def test_fit_with_given_callbacks():
    model = Recorder(["a"], own=["own"])
    given = ["shared"]
    ModelCollection(models=[model]).fit("data", 1, 1, callbacks=given, verbose=2)
    assert model.calls[1][4:] == (["shared", "own"], 2)
    assert given == ["shared"]
    ModelCollection(models=[model]).fit("data", 1, 1, callbacks=[], verbose=1)
    assert model.calls[3][4:] == (["own"], 1)


def test_fit_spark_models_always_silent():
    model = Recorder(["a"], own=["own", "sweeper"])
    given = ["shared"]
    ModelCollection(models=[model]).fit_spark("fp", "enc", "metas", 64, 2, 3, 4, callbacks=given, verbose=2)
    assert model.calls == [("get_callbacks", True), ("fit_spark", "fp", 64, 4, ["shared", "own", "sweeper"], 0)]
    assert given == ["shared"]
    ModelCollection(models=[model]).fit_spark("fp", "enc", "metas", 64, 2, 3, 4, verbose=2)
    progress = model.calls[-1][4][0]
    assert isinstance(progress, ProgressManager) and progress.verbose == 2 and model.calls[-1][5] == 0


def test_own_callbacks_must_be_a_list():
    first, second = Recorder(["a"]), Recorder(["b"], own=("tuple",))
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        ModelCollection(models=[first, second]).fit("data", 1, 1)
    assert [c[0] for c in first.calls] == ["get_callbacks", "fit"] and second.calls == [("get_callbacks", False)]


@pytest.mark.parametrize(
    "method, args, arg, expected, got",
    [
        ("fit", ("d", True, 1), "epochs", "int", "bool"),
        ("fit", ("d", 1, 1, ("cb",)), "callbacks", "list", "tuple"),
        ("fit", ("d", 1, 1, None, 1.0), "verbose", "int", "float"),
        ("fit_spark", (None, None, None, 8, 1, 1, 2, None, True), "verbose", "int", "bool"),
        ("fit_spark", (None, None, None, 8.0, 1, 1, 2), "batch_size", "int", "float"),
        ("sample", (True,), "num_rows", "int", "bool"),
        ("sample", (3, 1.5), "seed", "int", "float"),
    ],
)
def test_argument_types(method, args, arg, expected, got):
    model = Recorder(["a"])
    with pytest.raises(TypeError, match=TYPE_ERROR.format(arg, expected, got)):
        getattr(ModelCollection(models=[model]), method)(*args)
    assert model.calls == []


def test_sample_merges_in_model_order_with_derived_seeds():
    first = Recorder(["a", "b"], drawn={"a": 1, "b": 1})
    second = Recorder(["c"], drawn={"b": 2, "c": 2})
    models = ModelCollection(models=[first, second])
    assert models.sample(5) == {"a": 1, "b": 2, "c": 2}
    assert first.calls[-1] == ("sample", 5, None) and second.calls[-1] == ("sample", 5, None)

    seeds = {}
    for seed in (0, 7, 7, 8):
        models.sample(5, seed)
        seeds.setdefault(seed, []).append((first.calls[-1][2], second.calls[-1][2]))
    assert seeds[7][0] == seeds[7][1]  # the same seed, the same model seeds
    derived = [s for pair in (seeds[0][0], seeds[7][0], seeds[8][0]) for s in pair]
    assert len(set(derived)) == 6 and all(type(s) is int and 0 < s < 2**31 for s in derived)


def test_equal_sampling_columns_come_out_apart():
    def model(name):
        meta = CategoricalMeta(name=name, observed_dtype="string", categories=list("xyz"), frequencies=[0.4, 0.3, 0.3])
        return SamplingModel(MetaCollection(metas=[meta], num_rows=10)).fit(None, 1, 1)

    models = ModelCollection(models=[model("p"), model("q")])
    first, again = models.sample(100, 3), models.sample(100, 3)
    for name in ("p", "q"):
        assert first[name].dtype == tf.int32
        np.testing.assert_array_equal(first[name], again[name])
    assert not np.array_equal(first["p"], first["q"])


def test_a_fit_whose_loss_is_not_finite_ends_with_an_error(capsys):
    frameport = PandasDataInterface(pd.DataFrame({"a": np.random.default_rng(0).normal(size=64)}))
    profileset = MetaCollection.from_frameport(frameport)
    forward = TransformerCollection.from_profileset(profileset)
    models = ModelCollection(models=[DeepTableModel(profileset)])
    # Features whose squares lie beyond the range of float32: the squared error overflows.
    data = frameport.get_tf_dataset(profileset, 32).repeat().map(forward).map(lambda x: {"a": x["a"] * 1e30})
    with pytest.raises(ValueError, match=r"^The training loss is not finite \((nan|inf)\) at epoch 1; the trained "
                                         r"model is not usable.$"):
        models.fit(data, epochs=1, steps_per_epoch=2)
    out = capsys.readouterr().out
    assert "Training epoch  1 loss=" in out and "Training Complete." not in out and out.endswith("  \n")


def test_a_distributed_fit_whose_loss_is_not_finite_ends_with_an_error():
    class Diverging(Recorder):
        def fit_spark(self, *args, **kwargs):
            self.history = tf.keras.callbacks.History()  # as the chief worker's history comes back
            self.history.history, self.history.epoch = {"loss": [0.5, math.inf, math.nan]}, [0, 1, 2]
            return self

    with pytest.raises(ValueError, match=r"^The training loss is not finite \(inf\) at epoch 2;"):
        ModelCollection(models=[Diverging(["a"])]).fit_spark(None, None, None, 8, 3, 1, 2)
