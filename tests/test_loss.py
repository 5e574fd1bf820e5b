"""The per-row losses: the two frequency-weighted cross-entropies and the mean squared error."""
import numpy as np
import pytest
import tensorflow as tf

import vantorel3.loss
from vantorel3.loss import (
    FrequencyWeightedBinaryCrossEntropy as Binary,
    FrequencyWeightedCategoricalCrossEntropy as Categorical,
    MeanSquaredError,
)

keras = tf.keras
NONE, AUTO, SUM = (keras.losses.Reduction.NONE, keras.losses.Reduction.AUTO, keras.losses.Reduction.SUM)
WRONG = "Argument '{}' has incorrect type (expected {}, got {})"
NOT_FLOAT = "must be real number, not {}"
EPS = np.float32(1e-7)  # the framework's fuzz factor
ONE = np.float32(1)


# The framework's cross-entropies, written out per row in 32-bit floats, as they are computed.
def bce_rows(t, p, from_logits=False):
    t, p = np.asarray(t, np.float32), np.asarray(p, np.float32)
    if from_logits:
        elements = np.maximum(p, 0) - p * t + np.log1p(np.exp(-np.abs(p)))
    else:
        p = np.clip(p, EPS, ONE - EPS)
        elements = -(t * np.log(p + EPS) + (ONE - t) * np.log(ONE - p + EPS))
    return elements.mean(axis=-1)


def cce_rows(t, p, from_logits=False):
    t, p = np.asarray(t, np.float32), np.asarray(p, np.float32)
    if from_logits:
        log_p = p - np.log(np.exp(p).sum(axis=-1, keepdims=True))
    else:
        log_p = np.log(np.clip(p / p.sum(axis=-1, keepdims=True), EPS, ONE - EPS))
    return -(t * log_p).sum(axis=-1)


def rarity(frequencies, t):
    f = np.asarray(frequencies, np.float64)[np.argmax(t, axis=-1)]
    return np.sqrt(1.0 / np.maximum(f, 1e-6))


LOSSES = [(Binary, bce_rows), (Categorical, cce_rows)]
HOT3 = [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 1, 0]]
P3 = [[0.7, 0.2, 0.1], [0.3, 0.3, 0.4], [0.05, 0.05, 0.9], [0.0, 1.0, 0.0]]

# frequencies, targets, predictions, keywords, the weights of the rows
CASES = {
    "one column takes the first frequency": ([0.25, 0.75], [[1], [0], [1]], [[0.9], [0.2], [0.4]], {}, [2, 2, 2]),
    "one-hot rows": ([0.5, 0.25, 0.25], HOT3, P3, {}, [2**0.5, 2, 2, 2]),
    "floor of the frequency": ([0.0, -0.3, 1e-9], HOT3, P3, {}, [1000] * 4),
    "frequency above one": ([4.0, 1.0, 0.25], HOT3, P3, dict(multiplier=3.5), [0.5, 1, 2, 1]),
    "logits": ([0.5, 0.25, 0.25], HOT3, [[2.0, -1.0, 0.5], [0.1, 3.0, -2.0], [-4.0, 0.0, 4.0], [9.0, -9.0, 0.0]],
               dict(from_logits=True, multiplier=2), [2**0.5, 2, 2, 2]),
    "predictions clipped at 0 and 1": ([0.5, 0.5], [[1, 0], [0, 1]], [[0.0, 1.0], [1.0, 0.0]], {}, [2**0.5] * 2),
}


@pytest.mark.parametrize(
    "loss_cls, rows, case",
    [(cls, rows, case) for cls, rows in LOSSES for case in CASES if cls is Binary or len(CASES[case][1][0]) > 1],
    ids=lambda v: v if isinstance(v, str) else getattr(v, "__name__", None),
)
def test_rows_are_weighted_cross_entropies(loss_cls, rows, case):
    frequencies, t, p, kwargs, weights = CASES[case]
    np.testing.assert_allclose(rarity(frequencies, t), weights, rtol=1e-6)
    loss = loss_cls(frequencies, **kwargs)
    y_true, y_pred = tf.constant(t, tf.float32), tf.constant(p, tf.float32)
    expected = np.asarray(weights) * rows(t, p, kwargs.get("from_logits", False)) * kwargs.get("multiplier", 1.0)
    assert np.isfinite(expected).all()
    got = loss.call(y_true, y_pred)
    assert got.shape == (len(t),) and got.dtype == tf.float32
    np.testing.assert_allclose(got.numpy(), expected, rtol=2e-5, atol=1e-6 * expected.max())
    # Traced, the framework's graph optimiser may round the clipped logarithms differently:
    # the loss stays the weighted framework cross-entropy, traced the same way.
    framework = {Binary: keras.losses.binary_crossentropy, Categorical: keras.losses.categorical_crossentropy}[loss_cls]
    reference = tf.function(lambda a, b: framework(a, b, from_logits=kwargs.get("from_logits", False)))
    np.testing.assert_allclose(
        tf.function(loss.call)(y_true, y_pred).numpy(),
        reference(y_true, y_pred).numpy() * np.float32(weights) * np.float32(kwargs.get("multiplier", 1.0)),
        rtol=1e-6,
    )


@pytest.mark.parametrize("loss_cls", [Binary, Categorical])
@pytest.mark.parametrize("dtype", [tf.float16, tf.float64])
def test_rows_keep_the_dtype_of_the_predictions(loss_cls, dtype):
    # A model under a mixed precision policy, or built in float64, predicts in that dtype.
    frequencies = [0.5, 0.25, 0.25]
    got = loss_cls(frequencies, multiplier=3.5).call(tf.constant(HOT3, dtype), tf.constant(P3, dtype))
    expected = loss_cls(frequencies, multiplier=3.5).call(tf.constant(HOT3), tf.constant(P3))
    assert got.dtype == dtype
    np.testing.assert_allclose(got.numpy(), expected.numpy(), rtol=5e-3, atol=1e-3)


@pytest.mark.parametrize("loss_cls, rows", LOSSES)
@pytest.mark.parametrize(
    "reduction, sample_weight, reduce",
    [
        (NONE, None, lambda r, w: r),
        (NONE, [1.0, 0.0, 2.0, 1.0], lambda r, w: r * w),  # a loss mask with a weight
        (AUTO, None, lambda r, w: r.mean()),
        (AUTO, [1.0, 0.0, 2.0, 1.0], lambda r, w: (r * w).sum() / len(r)),
        (SUM, [0.0, 1.0, 1.0, 0.0], lambda r, w: (r * w).sum()),
    ],
)
def test_framework_applies_sample_weights_and_reduction(loss_cls, rows, reduction, sample_weight, reduce):
    frequencies = [0.5, 0.25, 0.25]
    loss = loss_cls(frequencies=frequencies, reduction=reduction, multiplier=3.5)
    per_row = 3.5 * rarity(frequencies, HOT3) * rows(HOT3, P3)
    w = None if sample_weight is None else np.asarray(sample_weight)
    got = loss(tf.constant(HOT3, tf.float32), tf.constant(P3, tf.float32), sample_weight=w)
    np.testing.assert_allclose(got.numpy(), reduce(per_row, w), rtol=2e-5)


@pytest.mark.parametrize("loss_cls", [Binary, Categorical])
def test_defaults_and_config(loss_cls):
    frequencies = [0.2, 0.8]
    loss = loss_cls(frequencies)
    assert (loss.reduction, loss.name, loss.from_logits, loss.multiplier) == (AUTO, None, False, 1.0)
    assert type(loss.multiplier) is float
    config = loss.get_config()
    assert list(config) == ["reduction", "name", "frequencies", "from_logits", "multiplier"]
    assert config["frequencies"] is loss.frequencies
    assert loss_cls(frequencies, multiplier=2).get_config()["multiplier"] == 2.0
    assert type(loss_cls(frequencies, multiplier=np.float32(2)).multiplier) is float
    assert loss.frequencies_tensor.dtype == tf.float32 and loss.frequencies_tensor.shape == (2,)

    rebuilt = loss_cls.from_config(dict(loss_cls(frequencies, NONE, "heads", True, 3).get_config(), extra=1))
    assert (rebuilt.reduction, rebuilt.name, rebuilt.from_logits, rebuilt.multiplier) == (NONE, "heads", True, 3.0)
    t, p = tf.constant([[1.0, 0.0], [0.0, 1.0]]), tf.constant([[0.3, -0.2], [1.5, 0.5]])
    original = loss_cls(frequencies, NONE, "heads", True, 3)
    np.testing.assert_allclose(rebuilt(t, p).numpy(), original(t, p).numpy())


def test_binary_keeps_the_very_list_and_its_tensor_stays(monkeypatch):
    frequencies = [0.25, 0.75]
    loss = Binary(frequencies=frequencies)
    assert loss.frequencies is frequencies and loss.get_config()["frequencies"] is frequencies
    t, p = tf.constant([[1.0], [0.0]]), tf.constant([[0.6], [0.3]])
    before = loss.call(t, p).numpy()
    frequencies[0] = 1.0
    monkeypatch.setattr(Binary, "LOSS_MULTIPLIER", tf.constant(100.0))
    np.testing.assert_array_equal(loss.call(t, p).numpy(), before)
    assert loss.get_config()["frequencies"] == [1.0, 0.75]


def test_binary_loss_multiplier_constant():
    constant = Binary.LOSS_MULTIPLIER
    assert vantorel3.loss.rarityduallogloss.FrequencyWeightedBinaryCrossEntropy is Binary
    assert constant.dtype == tf.float32 and float(constant) == 3.5
    assert not hasattr(Categorical, "LOSS_MULTIPLIER")


def test_categorical_copies_any_sequence():
    given = [0.5, 0.3, 0.2]
    loss = Categorical(frequencies=given)
    assert loss.frequencies == given and loss.frequencies is not given
    t, p = tf.constant(HOT3, tf.float32), tf.constant(P3, tf.float32)
    before = loss.call(t, p).numpy()
    given[1] = 1.0
    loss.frequencies[2] = 1.0
    np.testing.assert_array_equal(loss.call(t, p).numpy(), before)
    assert loss.get_config()["frequencies"] == [0.5, 0.3, 1.0]
    assert Categorical((0.5, 0.5)).get_config()["frequencies"] == [0.5, 0.5]
    assert Categorical(np.array([0.5, 0.5])).frequencies == [0.5, 0.5]
    assert Categorical(()).frequencies == []


class Text(str):
    pass


class Widths(list):
    pass


@pytest.mark.parametrize(
    "loss_cls, args, kwargs, error, message",
    [
        (Binary, ((0.5, 0.5),), {}, TypeError, WRONG.format("frequencies", "list", "tuple")),
        (Binary, (None,), {}, TypeError, WRONG.format("frequencies", "list", "NoneType")),
        (Binary, (np.array([0.5]),), {}, TypeError, WRONG.format("frequencies", "list", "numpy.ndarray")),
        (Binary, (Widths([0.5]),), {}, TypeError, WRONG.format("frequencies", "list", "Widths")),
        (Binary, ([0.5],), dict(name=5), TypeError, WRONG.format("name", "str", "int")),
        (Binary, ((0.5,),), dict(multiplier=None), TypeError, NOT_FLOAT.format("NoneType")),
        (Categorical, ([0.5],), dict(name=Text("x")), TypeError, WRONG.format("name", "str", "Text")),
        (Categorical, ([0.5],), dict(name=5, multiplier=None), TypeError, NOT_FLOAT.format("NoneType")),
        # text is no number, even where it would parse as one
        (Binary, ([0.5],), dict(multiplier="2"), TypeError, NOT_FLOAT.format("str")),
        (Categorical, ([0.5],), dict(multiplier="2"), TypeError, NOT_FLOAT.format("str")),
        (Categorical, ([0.5],), dict(multiplier=b"2"), TypeError, NOT_FLOAT.format("bytes")),
        (Categorical, (5,), {}, TypeError, "'int' object is not iterable"),
        (Binary, ([0.5],), dict(reduction="mean"), ValueError, "Invalid Reduction Key: mean"),
        (Categorical, (["a"],), {}, TypeError, "Cannot convert ['a'] to EagerTensor of dtype float"),
    ],
)
def test_construction_refusals(loss_cls, args, kwargs, error, message):
    with pytest.raises(error) as info:
        loss_cls(*args, **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "loss_cls, missing, key",
    [(Binary, ["name", "multiplier"], "name"), (Categorical, ["reduction", "multiplier"], "reduction"),
     (Categorical, ["multiplier"], "multiplier")],
)
def test_from_config_needs_its_five_keys(loss_cls, missing, key):
    config = loss_cls([0.5, 0.5]).get_config()
    for name in missing:
        del config[name]
    with pytest.raises(KeyError) as info:
        loss_cls.from_config(config)
    assert info.value.args == (key,)


@pytest.mark.parametrize("loss_cls", [Binary, Categorical])
def test_too_few_frequencies_for_the_classes(loss_cls):
    loss = loss_cls([0.5, 0.5], reduction=NONE)
    t, p = tf.constant(HOT3, tf.float32), tf.constant(P3, tf.float32)
    message = "The loss holds 2 class frequencies, fewer than the 3 classes of its targets"
    with pytest.raises(ValueError, match=message):
        loss(t, p)
    with pytest.raises(ValueError, match=message):
        tf.function(loss.call)(t, p)
    # A class count known only when the step runs is checked by the graph.
    dynamic = tf.function(loss.call, input_signature=[tf.TensorSpec([None, None])] * 2)
    with pytest.raises(tf.errors.InvalidArgumentError, match="fewer than the given classes"):
        dynamic(t, p)
    np.testing.assert_allclose(dynamic(t[:, :2], p[:, :2]).numpy(), loss(t[:, :2], p[:, :2]).numpy())
    with pytest.raises(ValueError, match="holds 0 class frequencies"):
        loss_cls([])(t, p)


class BinaryHead(keras.layers.Layer):
    """A head that keeps its class frequencies on itself, untracked, and builds its loss from them."""

    def __init__(self, frequencies, store, **kwargs):
        super().__init__(**kwargs)
        store(self, "frequencies", frequencies)
        self.dense = keras.layers.Dense(1, activation="sigmoid")

    def call(self, inputs):
        return self.dense(inputs)

    @property
    def loss(self):
        return Binary(reduction=NONE, frequencies=self.frequencies, multiplier=3.5)


def no_dependency(layer, name, value):
    from tensorflow.python.trackable.data_structures import NoDependency

    setattr(layer, name, NoDependency(value))


@pytest.mark.parametrize("store", [object.__setattr__, no_dependency])
def test_binary_loss_from_a_list_kept_untracked_on_a_layer(store):
    frequencies = [0.3, 0.7]
    head = BinaryHead(frequencies, store)
    assert head.frequencies is frequencies
    loss = head.loss
    assert loss.frequencies is frequencies
    inputs = keras.Input((4,))
    model = keras.Model(inputs, head(inputs))
    model.compile(optimizer="sgd", loss=head.loss)
    x = np.random.default_rng(0).normal(size=(32, 4)).astype("float32")
    y = (x[:, :1] > 0).astype("float32")
    assert np.isfinite(model.fit(x, y, epochs=1, batch_size=8, verbose=0).history["loss"]).all()
    assert head.frequencies is frequencies  # training leaves the attribute as it was


def test_a_tracked_list_is_refused():
    # Plain assignment on a layer wraps the list in the framework's tracking list.
    head = BinaryHead([0.3, 0.7], setattr)
    with pytest.raises(TypeError, match=r"expected list, got ListWrapper"):
        head.loss


# ----------------------------------------------------------- MeanSquaredError


def test_mean_squared_error_rows():
    t = tf.constant([[1.0, 2.0], [0.0, 0.0], [3.0, -1.0]])
    p = tf.constant([[1.5, 2.0], [1.0, -1.0], [0.0, 0.0]])
    framework = keras.losses.mean_squared_error(t, p).numpy()
    np.testing.assert_allclose(MeanSquaredError().call(t, p).numpy(), framework)
    five = MeanSquaredError(5)
    assert five.multiplier == 5 and type(five.multiplier) is int
    np.testing.assert_allclose(five.call(y_true=t, y_pred=p).numpy(), 5 * framework)
    head = MeanSquaredError(reduction=NONE, multiplier=5.0)
    w = np.array([1.0, 0.0, 0.5])
    np.testing.assert_allclose(head(t, p, sample_weight=w).numpy(), 5 * framework * w, rtol=1e-6)
    np.testing.assert_allclose(tf.function(head.call)(t, p).numpy(), 5 * framework, rtol=1e-6)
    assert MeanSquaredError(5.0).multiplier == 5.0
    np.testing.assert_allclose(float(MeanSquaredError(2.0)(t, p)), 2 * framework.mean(), rtol=1e-6)


def test_mean_squared_error_config_and_refusals():
    loss = MeanSquaredError(reduction=NONE, multiplier=5.0)
    assert loss.name == "mean_squared_error"
    config = loss.get_config()
    assert "multiplier" not in config and (config["reduction"], config["name"]) == (NONE, "mean_squared_error")
    rebuilt = MeanSquaredError.from_config(config)
    assert type(rebuilt) is MeanSquaredError and rebuilt.multiplier == 1.0 and rebuilt.reduction == NONE
    with pytest.raises(TypeError, match="positional"):
        MeanSquaredError(5.0, NONE)
    with pytest.raises(TypeError, match="multiple values"):
        MeanSquaredError(5.0, multiplier=2.0)
    with pytest.raises(TypeError):
        MeanSquaredError(fn=None)
    with pytest.raises(ValueError, match="Invalid Reduction Key"):
        MeanSquaredError(reduction="mean")


def test_model_trains_with_the_three_losses_as_the_heads_build_them():
    inputs = keras.Input((6,))
    hidden = keras.layers.Dense(8, activation="relu")(inputs)
    outputs = [
        keras.layers.Dense(2, activation="sigmoid")(hidden),
        keras.layers.Dense(3, activation="softmax")(hidden),
        keras.layers.Dense(1)(hidden),
    ]
    model = keras.Model(inputs, outputs)
    model.compile(
        optimizer="adam",
        loss=[
            Binary(reduction=NONE, frequencies=[0.4, 0.6], multiplier=3.5),
            Categorical(reduction=NONE, frequencies=[0.5, 0.3, 0.2], multiplier=3.5),
            MeanSquaredError(reduction=NONE, multiplier=5.0),
        ],
    )
    rng = np.random.default_rng(0)
    x = rng.normal(size=(64, 6)).astype("float32")
    classes = rng.integers(0, 3, 64)
    y = [np.eye(2, dtype="float32")[classes % 2], np.eye(3, dtype="float32")[classes], x[:, :1]]
    masks = [rng.integers(0, 2, 64).astype("float32") for _ in range(3)]
    history = model.fit(x, y, sample_weight=masks, epochs=1, batch_size=16, verbose=0).history
    assert np.isfinite(history["loss"]).all() and len(history["loss"]) == 1
