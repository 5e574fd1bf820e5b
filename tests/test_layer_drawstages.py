import numpy as np
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.layer.drawstages import (
    BinaryCategoricalSampling,
    ContinuousSampling,
    MissingValueSampling,
    MultiCategoricalSampling,
    SamplingLayer,
    SamplingLayerCollection,
    SamplingLayerFactory,
)
from vantorel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MetaCollection,
    MissingValueMeta,
)

TYPE_ERROR = "Argument '{}' has incorrect type"
DRAWING = [MissingValueSampling, MultiCategoricalSampling, BinaryCategoricalSampling]


def gap(name, codes=1):
    return MissingValueMeta(
        name=name,
        missing_value_indices=list(range(1, codes + 1)),
        possible_missing_values=[None] * codes,
        frequencies=[1.0 / codes] * codes,
        proportion_missing=0.25,
    )


def categorical(name, observed=ColumnType.STRING, gapprofile=None):
    return CategoricalMeta(
        name=name, observed_dtype=observed, categories=["a", "b"], frequencies=[0.5, 0.5], gapprofile=gapprofile
    )


def constant(name, gapprofile=None):
    return ConstantMeta(name=name, observed_dtype=ColumnType.LONG, categories=[1], gapprofile=gapprofile)


def datetime(name, gapprofile=None):
    part = ConstantMeta(name=name + "_part", observed_dtype=ColumnType.INTEGER, categories=[1])
    return DatetimeMeta(
        name=name,
        observed_dtype=ColumnType.DATETIME,
        unix_meta=AffineMeta(name=name, observed_dtype=ColumnType.DOUBLE, gapprofile=gapprofile),
        hour_meta=None,
        dow_meta=part,
        day_meta=part,
        month_meta=part,
        year_meta=part,
        gapprofile=gapprofile,
    )


def shares(values, classes):
    values = np.asarray(values)
    return [float(np.mean(values == c)) for c in classes]


# ------------------------------------------------------------------ continuous


def test_continuous_sampling():
    layer = ContinuousSampling.from_meta(AffineMeta(name="age"))
    assert layer.sampling_name == "age" and layer.name == "age_SamplingLayer" and layer.compute_dtype == "float32"
    x = tf.constant([[1.5], [2.0], [-3.0], [0.0], [7.0]])
    for out in (layer(x), layer(x, seed=3), tf.function(layer)(x), layer.call(x, 1, training=True)):
        assert out.dtype == tf.float32 and out.shape == (5,) and np.array_equal(out.numpy(), x.numpy()[:, 0])
    assert layer(tf.ones((1, 1))).shape == (1,)
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError)):
        layer(tf.ones((5, 2)))


def test_sampling_layer_construction():
    layer = ContinuousSampling("x", name="other", trainable=False, dtype=tf.float64)
    assert layer.name == "x_SamplingLayer" and layer.trainable and layer.dtype == "float64"
    with pytest.raises(TypeError):
        ContinuousSampling("x", tf.float64)
    for name in (None, b"x", np.str_("x")):
        with pytest.raises(TypeError, match=TYPE_ERROR.format("sampling_name")):
            ContinuousSampling(name)
    base = SamplingLayer("x")
    for reach in (lambda: base.call(tf.ones((1, 1))), lambda: SamplingLayer.from_meta(AffineMeta(name="x"))):
        with pytest.raises(NotImplementedError) as info:
            reach()
        assert str(info.value) == ""


# ----------------------------------------------------------------- the draws


@pytest.mark.parametrize(
    "layer, rows, expected",
    [
        (MissingValueSampling("g"), [[1, 0, 0], [0, 0, 1], [0, 1, 0]], [0, 2, 1]),
        (MultiCategoricalSampling("c"), [[0.9, 0.1, 0.0], [0.0, 0.0, 1.0], [0.5, 0.0, 0.5]], [1, 2, 2]),
        # The probability of class 1: 1.0 always draws 1.0, 0.0 never does.
        (BinaryCategoricalSampling("b"), [[1.0], [0.0], [1.0]], [1.0, 0.0, 1.0]),
    ],
)
def test_certain_rows(layer, rows, expected):
    x = tf.constant(rows, tf.float32)
    for _ in range(20):
        assert layer(x).numpy().tolist() == expected


@pytest.mark.parametrize(
    "layer, row, classes, expected",
    [
        (MissingValueSampling("g"), [0.5, 0.25, 0.25], [0, 1, 2], [0.5, 0.25, 0.25]),
        # The placeholder's share is spread over the categories.
        (MultiCategoricalSampling("c"), [0.5, 0.25, 0.25], [1, 2], [0.5, 0.5]),
        (BinaryCategoricalSampling("b"), [0.3], [0.0, 1.0], [0.7, 0.3]),
    ],
)
@pytest.mark.parametrize("seed", [None, 11])
def test_draw_frequencies(layer, row, classes, expected, seed):
    x = tf.constant([row] * 10_000, tf.float32)
    got = shares(layer(x, seed=seed), classes)
    assert np.allclose(got, expected, atol=0.02), got


@pytest.mark.parametrize("layer, classes", [(MultiCategoricalSampling("c"), [1, 2, 3]), (MissingValueSampling("g"), [0, 1])])
@pytest.mark.parametrize("seed", [None, 5])
def test_row_without_probability_draws_uniformly(layer, classes, seed):
    width = 4 if isinstance(layer, MultiCategoricalSampling) else 2
    x = tf.concat([tf.zeros((6000, width)), tf.constant([[0.0] * (width - 1) + [1.0]])], axis=0)
    draws = layer(x, seed=seed).numpy()
    assert set(draws[:-1]) == set(classes) and draws[-1] == classes[-1]
    assert np.allclose(shares(draws[:-1], classes), 1 / len(classes), atol=0.03)
    assert np.array_equal(tf.function(lambda t: layer(t, seed=seed))(x).numpy()[-1:], draws[-1:])


@pytest.mark.parametrize("cls", DRAWING)
def test_shapes_and_dtypes(cls):
    expected = {MissingValueSampling: tf.int32, MultiCategoricalSampling: tf.int32, BinaryCategoricalSampling: tf.float32}
    width = 1 if cls is BinaryCategoricalSampling else 3
    out = cls("x")(tf.fill((1, width), 1.0 / width))
    assert out.shape == (1,) and out.dtype == expected[cls]
    if cls is MissingValueSampling:
        assert cls("x", dtype=tf.float64)(tf.constant([[0.5, 0.5]])).dtype == tf.int32


@pytest.mark.parametrize(
    "observed, dtype",
    [(ColumnType.LONG, tf.int64), (ColumnType.DATE, tf.int64), (ColumnType.INTEGER, tf.int32), (ColumnType.STRING, tf.int32),
     (ColumnType.BOOLEAN, tf.int32), (ColumnType.DOUBLE, tf.int32)],
)
def test_categorical_dtype_follows_observed_type(observed, dtype):
    layer = MultiCategoricalSampling.from_meta(categorical("k", observed))
    assert layer.sampling_name == "k" and layer.seed is None
    assert layer(tf.constant([[0.2, 0.4, 0.4]])).dtype == dtype


def test_categorical_from_meta_needs_observed_type():
    with pytest.raises(ValueError, match="observed_dtype is a required property"):
        MultiCategoricalSampling.from_meta(CategoricalMeta(name="k", categories=["a", "b"], frequencies=[0.5, 0.5]))


@pytest.mark.parametrize("cls", DRAWING)
def test_constructor_seed(cls):
    width = 1 if cls is BinaryCategoricalSampling else 4
    x = tf.constant(np.random.default_rng(0).dirichlet(np.ones(width), 500) if width > 1 else np.full((500, 1), 0.5), tf.float32)
    seed = [3, 4]
    first, second = cls("x", seed=seed), cls("y", seed=[3, 4])
    assert first.seed is seed
    a = first(x).numpy()
    assert np.array_equal(a, first(x).numpy()) and np.array_equal(a, second(x).numpy())
    assert np.array_equal(a, tf.function(first)(x).numpy())
    for refuse in (lambda: cls("x", seed=(3, 4)), lambda: cls.from_meta(gap("x"), seed=(3, 4)), lambda: cls("x", seed=3)):
        with pytest.raises(TypeError, match=TYPE_ERROR.format("seed") + r" \(expected list"):
            refuse()
    assert cls.from_meta(gap("g"), seed=seed).seed is seed
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError)):
        cls("x", seed=[])(x)


@pytest.mark.parametrize("cls", DRAWING)
def test_call_seed_streams(cls):
    width = 1 if cls is BinaryCategoricalSampling else 4
    x = tf.fill((2000, width), 1.0 / width if width > 1 else 0.5)
    layer = cls("x", seed=[1, 2])
    a = layer(x, seed=7).numpy()
    assert np.array_equal(a, cls("x")(x, seed=7).numpy())
    assert np.array_equal(a, tf.function(lambda t: layer(t, seed=7))(x).numpy())
    assert not np.array_equal(a, layer(x, seed=8).numpy())
    assert not np.array_equal(a, cls("y")(x, seed=7).numpy())  # no two features share a stream
    assert not np.array_equal(a, layer(x).numpy())  # the layer's own seed is another stream
    big = cls("x")(x, seed=2**100).numpy()
    assert np.array_equal(big, cls("x")(x, seed=2**100).numpy()) and not np.array_equal(big, cls("x")(x, seed=2**100 + 1).numpy())
    for bad in (2.5, True, [1, 2]):
        with pytest.raises(TypeError, match=TYPE_ERROR.format("seed")):
            layer(x, seed=bad)


def test_unseeded_draws_differ():
    x = tf.fill((1000, 5), 0.2)
    layer = MultiCategoricalSampling("c")
    assert not np.array_equal(layer(x).numpy(), layer(x).numpy())


def test_binary_reads_dtype_from_engine(monkeypatch):
    from vantorel3.layer.engines import latentcore

    monkeypatch.setattr(latentcore, "DEFAULT_TF_DTYPE", tf.float64)
    assert BinaryCategoricalSampling("b")(tf.constant([[0.5]])).dtype == tf.float64


# -------------------------------------------------------- factory, collection


class Other:
    """Not a kind of meta (a subclass of Meta would stay among Meta's subclasses for the whole run)."""

    def __str__(self):
        return "x: Other"


@pytest.mark.parametrize(
    "meta, cls, name",
    [
        (BooleanMeta(name="b", observed_dtype=ColumnType.BOOLEAN, categories=[True, False], frequencies=[0.5, 0.5]),
         MultiCategoricalSampling, "b"),
        (categorical("k"), MultiCategoricalSampling, "k"),
        (datetime("d"), ContinuousSampling, "d"),
        (AffineMeta(name="a"), ContinuousSampling, "a"),
        (gap("g"), MissingValueSampling, "g"),
    ],
)
def test_factory(meta, cls, name):
    layers = SamplingLayerFactory.get_drawstage(meta)
    assert type(layers) is list and len(layers) == 1
    assert type(layers[0]) is cls and layers[0].sampling_name == name and getattr(layers[0], "seed", None) is None


def test_factory_refusals():
    assert SamplingLayerFactory.get_drawstage(meta=constant("c")) == []
    with pytest.raises(NotImplementedError) as info:
        SamplingLayerFactory.get_drawstage(Other())
    assert str(info.value) == "Unrecognized meta type x: Other"
    with pytest.raises(ValueError, match="unix_meta is a required property"):
        SamplingLayerFactory.get_drawstage(DatetimeMeta(name="d", hour_meta=None))


def example_collection():
    metas = [
        categorical("k"),
        constant("c", gapprofile=gap("c_missing_values", 2)),
        constant("only"),
        datetime("d", gapprofile=gap("d_missing_values")),
        BooleanMeta(name="b", observed_dtype=ColumnType.BOOLEAN, categories=[False, True], frequencies=[0.5, 0.5]),
        AffineMeta(name="a"),
    ]
    return SamplingLayerCollection.from_profileset(profileset=MetaCollection(metas=metas, num_rows=10))


def head_outputs(rows):
    return {
        "k": tf.fill((rows, 3), 1 / 3),
        "c_missing_values": tf.fill((rows, 3), 1 / 3),
        "d": tf.random.normal((rows, 1)),
        "d_missing_values": tf.fill((rows, 2), 0.5),
        "b": tf.fill((rows, 3), 1 / 3),
        "a": tf.random.normal((rows, 1)),
    }


def test_collection_sample():
    c = example_collection()
    assert list(c) == ["k", "c_missing_values", "d", "d_missing_values", "b", "a"]
    assert [type(layer) for layer in c.values()] == [
        MultiCategoricalSampling, MissingValueSampling, ContinuousSampling, MissingValueSampling,
        MultiCategoricalSampling, ContinuousSampling,
    ]
    inputs = head_outputs(500)
    inputs["ignored"] = tf.zeros((500, 9))
    sample = c(inputs, 1, training=False)
    assert type(sample) is dict and list(sample) == list(c)
    assert all(t.shape == (500,) for t in sample.values())
    assert sample["a"].dtype == tf.float32 and sample["k"].dtype == tf.int32 and sample["c_missing_values"].dtype == tf.int32
    again = c(inputs)
    assert np.array_equal(again["a"], sample["a"]) and np.array_equal(again["d"], sample["d"])
    assert not np.array_equal(again["k"], sample["k"])
    seeded = c(inputs, seed=7)
    assert all(np.array_equal(seeded[n], c(inputs, seed=7)[n]) for n in c)
    assert not np.array_equal(seeded["k"], c(inputs, seed=8)["k"])
    assert not np.array_equal(seeded["k"], seeded["b"])  # one seed, two streams
    with pytest.raises(TypeError, match=TYPE_ERROR.format("seed")):
        c(inputs, seed=1.0)
    del inputs["d"]
    with pytest.raises(KeyError, match="'d'"):
        c(inputs)


def test_collection_mapping_and_refusals():
    empty = SamplingLayerCollection.from_profileset(MetaCollection(metas=[constant("x")], num_rows=1))
    assert len(empty) == 0 and list(empty) == [] and empty({}) == {}
    c = SamplingLayerCollection(drawstages=[ContinuousSampling("a"), MissingValueSampling("b")])
    assert "a" in c and "z" not in c and c.get("z") is None
    with pytest.raises(KeyError, match="z"):
        c["z"]
    for probe in (lambda: c[1], lambda: 1 in c, lambda: c.get(1), lambda: c[np.str_("a")]):
        with pytest.raises(TypeError, match=TYPE_ERROR.format("key")):
            probe()

    class Layers(list):
        pass

    for layers in ((ContinuousSampling("a"),), Layers([ContinuousSampling("a")])):
        with pytest.raises(TypeError, match=TYPE_ERROR.format("drawstages")):
            SamplingLayerCollection(layers)
    with pytest.raises(ValueError, match="'a'"):
        SamplingLayerCollection([ContinuousSampling("a"), MissingValueSampling("a")])
