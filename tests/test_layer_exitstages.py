import copy
import pickle

import numpy as np
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.layer.exitstages import (
    BinaryCategoricalOutput,
    ContinuousOutput,
    MultiCategoricalOutput,
    OutputLayer,
    OutputLayerCollection,
    OutputLayerFactory,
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
NONE = tf.keras.losses.Reduction.NONE


def gap(name, frequencies=(1.0,), proportion=0.25):
    codes = len(frequencies)
    return MissingValueMeta(
        name=name,
        missing_value_indices=list(range(1, codes + 1)),
        possible_missing_values=[None] * codes,
        frequencies=list(frequencies),
        proportion_missing=proportion,
    )


def colour(gapprofile=None):
    return CategoricalMeta(
        name="colour",
        observed_dtype=ColumnType.STRING,
        categories=["red", "green", "blue"],
        frequencies=[0.5, 0.25, 0.25],
        gapprofile=gapprofile,
    )


def flag(categories=(True, False), frequencies=(0.75, 0.25)):
    return BooleanMeta(
        name="flag", observed_dtype=ColumnType.BOOLEAN, categories=list(categories), frequencies=list(frequencies)
    )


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


class Other:
    """Not a kind of meta (a subclass of Meta would stay among Meta's subclasses for the whole run)."""

    def __str__(self):
        return "x: Other"


# ------------------------------------------------------------ base, loss mask


@pytest.mark.parametrize(
    "codes, mask",
    [
        ([0, 1, 2], [1.0, 0.0, 0.0]),
        ([0, 1, 0, 1], [1.0, 0.0, 1.0, 0.0]),
        ([0, 0, 0], [1.0, 1.0, 1.0]),
        ([2, 1, 2], [0.0, 0.0, 0.0]),
    ],
)
def test_loss_mask(codes, mask):
    head = ContinuousOutput("x", "x_missing_values")
    indicator = tf.one_hot(codes, max(codes) + 1 if max(codes) else 2)
    for out in (head.get_loss_mask({"x_missing_values": indicator}),
                tf.function(head.get_loss_mask)({"x_missing_values": indicator})):
        assert out.dtype == tf.float32 and out.shape == (len(codes),) and out.numpy().tolist() == mask


def test_loss_mask_refusals():
    masked, unmasked = ContinuousOutput("x", "x_missing_values"), ContinuousOutput("y", None)
    indicator = {"x_missing_values": tf.one_hot([0, 1], 2), "y_missing_values": tf.one_hot([0, 1], 2)}
    with pytest.raises(ValueError) as info:
        unmasked.get_loss_mask(indicator)
    assert str(info.value) == "Missing value column not set. Cannot get loss mask of output layer y."
    with pytest.raises(KeyError, match="x_missing_values"):
        masked.get_loss_mask({"x": tf.ones((2, 1))})

    class Batch(dict):
        pass

    for bad in (Batch(indicator), None):
        for head in (masked, unmasked):  # the type test comes first
            with pytest.raises(TypeError, match=TYPE_ERROR.format("inputs")):
                head.get_loss_mask(bad)


def test_base_constructor_config_and_abstract_operations():
    head = OutputLayer("x", None, name="other", dtype="float64")
    assert head.name == "x_OutputLayer" and head.dtype == "float32"
    config = head.get_config()
    assert list(config)[-2:] == ["output_name", "missing_value_col"] and config["missing_value_col"] is None
    assert "__class__" not in config and config["output_name"] == "x"
    for reach in (lambda: head.call(1), lambda: OutputLayer.from_meta(colour()), lambda: head.loss):
        with pytest.raises(NotImplementedError) as info:
            reach()
        assert str(info.value) == ""
    for build, argument in [
        (lambda: OutputLayer(None, None), "output_name"),
        (lambda: OutputLayer("x", 1), "missing_value_col"),
        (lambda: OutputLayer(np.str_("x"), None), "output_name"),
    ]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format(argument)):
            build()


# ------------------------------------------------------------ continuous head


def test_continuous_head():
    head = ContinuousOutput.from_meta(AffineMeta(name="age"))
    assert head.output_name == "age" and head.missing_value_col is None
    assert head.name == head.exitstage.name == "age_OutputLayer"
    assert head.exitstage.units == 1 and head.exitstage.get_config()["activation"] == "linear"
    assert ContinuousOutput.from_meta(AffineMeta(name="age", gapprofile=gap("age_gap"))).missing_value_col == "age_gap"
    x = tf.random.normal((4, 3))
    out = head(x)
    assert out.shape == (4, 1) and np.array_equal(head(x, training=True), out) and np.array_equal(head.call(x, 1, k=2), out)
    first, second = head.loss, head.loss
    assert first is not second and first.multiplier == second.multiplier == 5.0 and first.reduction == NONE
    loss = first(tf.constant([[1.0], [1.0]]), tf.constant([[2.0], [0.5]]))
    assert np.allclose(loss, [5.0, 1.25])
    rebuilt = ContinuousOutput(**head.get_config())
    assert rebuilt.name == head.name and rebuilt.output_name == "age" and rebuilt.missing_value_col is None


# ----------------------------------------------------------- categorical head


@pytest.mark.parametrize(
    "meta, nodes, frequencies, missing",
    [
        (colour(), 4, [1, 0.5, 0.25, 0.25], None),
        (colour(gap("colour_missing_values")), 4, [1, 0.5, 0.25, 0.25], "colour_missing_values"),
        (gap("g", [0.5, 0.5], 0.25), 3, [0.75, 0.125, 0.125], None),
        (flag([False, True], [0.25, 0.75]), 3, [1, 0.25, 0.75], None),
        (flag([True, False], [0.75, 0.25]), 3, [1, 0.25, 0.75], None),  # node 1 False, node 2 True
    ],
)
def test_categorical_head_from_meta(meta, nodes, frequencies, missing):
    head = MultiCategoricalOutput.from_meta(meta)
    assert type(head) is MultiCategoricalOutput and head.output_name == meta.name
    assert head.name == head.exitstage.name == meta.name + "_OutputLayer"
    assert head.frequencies == frequencies and head.missing_value_col == missing
    assert head.exitstage.units == nodes and head.exitstage.get_config()["activation"] == "softmax"
    out = head(tf.random.normal((5, 2)), training=True)
    assert out.shape == (5, nodes) and np.allclose(tf.reduce_sum(out, axis=1), 1.0)


def test_categorical_head_loss():
    frequencies = [1, 0.25, 0.75]
    head = MultiCategoricalOutput(3, "flag", frequencies, None)
    assert head.frequencies is frequencies
    first, second = head.loss, head.loss
    assert first is not second and first.multiplier == 3.5 and first.reduction == NONE
    assert first.frequencies == second.frequencies == frequencies
    y_true = tf.one_hot([1, 0], 3)
    y_pred = tf.constant([[0.2, 0.5, 0.3], [0.2, 0.5, 0.3]])
    cross_entropy = tf.keras.losses.categorical_crossentropy(y_true, y_pred)
    assert np.allclose(first(y_true, y_pred), cross_entropy * [7.0, 3.5])
    certain = MultiCategoricalOutput.from_meta(gap("g", [1.0], 1.0))
    assert certain.frequencies == [0.0, 1.0]


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda: MultiCategoricalOutput(True, "x", [1, 1, 1], None), "nodes"),
        (lambda: MultiCategoricalOutput(3.0, "x", [1, 1, 1], None), "nodes"),
        (lambda: MultiCategoricalOutput(3, "x", (1, 1, 1), None), "frequencies"),
        (lambda: MultiCategoricalOutput(3, None, (1, 1, 1), None), "output_name"),
        (lambda: BinaryCategoricalOutput("x", None, (0.5, 0.5)), "frequencies"),
        (lambda: BinaryCategoricalOutput("x", 1, [0.5, 0.5]), "missing_value_col"),
    ],
)
def test_head_constructor_types(build, argument):
    with pytest.raises(TypeError, match=TYPE_ERROR.format(argument)):
        build()


def test_head_from_meta_errors_pass_through():
    with pytest.raises(TypeError, match="missing_value_col"):
        MultiCategoricalOutput(3, "x", [1, 1, 1])
    for cls in (MultiCategoricalOutput, BinaryCategoricalOutput):
        with pytest.raises(AttributeError):
            cls.from_meta(AffineMeta(name="a"))
    with pytest.raises(ValueError, match="frequencies is a required property"):
        MultiCategoricalOutput.from_meta(CategoricalMeta(name="k", categories=["a", "b"]))


# ---------------------------------------------------------------- binary head


@pytest.mark.parametrize(
    "meta, frequencies",
    [
        (flag(), [0.75, 0.25]),
        (gap("g", [1.0], 0.25), [0.75, 0.25]),
        (colour(), [0.5, 0.25, 0.25]),
    ],
)
def test_binary_head_from_meta(meta, frequencies):
    head = BinaryCategoricalOutput.from_meta(meta)
    assert head.output_name == meta.name and head.missing_value_col is None and head.frequencies == frequencies
    assert head.name == head.exitstage.name == meta.name + "_OutputLayer"
    assert head.exitstage.units == 1 and head.exitstage.get_config()["activation"] == "sigmoid"
    out = head(tf.random.normal((6, 2)), 1, training=True)
    assert out.shape == (6, 1) and np.all((out.numpy() > 0) & (out.numpy() < 1))


def test_binary_head_keeps_its_very_list():
    frequencies = [0.75, 0.25]
    head = BinaryCategoricalOutput("flag", "flag_missing_values", frequencies)  # by position
    assert head.missing_value_col == "flag_missing_values" and head.frequencies is frequencies
    assert head.get_config()["output_name"] == "flag"
    for other in (pickle.loads(pickle.dumps(head)), copy.deepcopy(head)):
        assert type(other.frequencies) is list and other.frequencies == frequencies
    first, second = head.loss, pickle.loads(pickle.dumps(head)).loss
    assert first is not head.loss and first.frequencies is frequencies and first.multiplier == 3.5
    assert first.reduction == NONE and second.frequencies == frequencies
    y_true, y_pred = tf.constant([[1.0], [0.0]]), tf.constant([[0.8], [0.4]])
    cross_entropy = tf.keras.losses.binary_crossentropy(y_true, y_pred)
    assert np.allclose(first(y_true, y_pred), cross_entropy * np.sqrt(1 / 0.75) * 3.5)


@pytest.mark.parametrize(
    "make",
    [lambda: MultiCategoricalOutput(4, "c", [1, 0.5, 0.25, 0.25], None),
     lambda: BinaryCategoricalOutput("b", None, [0.75, 0.25])],
    ids=["softmax", "sigmoid"],
)
def test_probability_heads_keep_no_logits_on_eager_predictions(make):
    # The framework's activation keeps its logits on the result, which an eager tensor never
    # releases: every sampling call kept its logits. Training, which reads them, still gets them.
    head, x = make(), tf.random.normal((5, 3))
    trained = head(x, training=True)
    assert hasattr(trained, "_keras_logits")
    predicted = head(x)
    assert not hasattr(predicted, "_keras_logits")
    assert np.array_equal(predicted.numpy(), head.exitstage(x).numpy()) and np.array_equal(predicted, trained)
    kept = []

    @tf.function
    def traced(t):
        out = head(t)
        kept.append(hasattr(out, "_keras_logits"))
        return out

    assert np.allclose(traced(x), predicted) and kept == [True]


# ------------------------------------------------------- factory, collection


@pytest.mark.parametrize(
    "meta, cls, name, missing",
    [
        (flag(), MultiCategoricalOutput, "flag", None),
        (colour(), MultiCategoricalOutput, "colour", None),
        (datetime("d", gap("d_missing_values")), ContinuousOutput, "d", "d_missing_values"),
        (AffineMeta(name="a"), ContinuousOutput, "a", None),
        (gap("g"), MultiCategoricalOutput, "g", None),
    ],
)
def test_factory(meta, cls, name, missing):
    heads = OutputLayerFactory.get_exitstage(meta)
    assert type(heads) is list and len(heads) == 1 and type(heads[0]) is cls
    assert heads[0].output_name == name and heads[0].missing_value_col == missing


def test_factory_refusals():
    assert OutputLayerFactory.get_exitstage(meta=ConstantMeta(name="c", categories=[1])) == []
    with pytest.raises(NotImplementedError) as info:
        OutputLayerFactory.get_exitstage(Other())
    assert str(info.value) == "Unrecognized meta type x: Other"
    with pytest.raises(ValueError, match="unix_meta is a required property"):
        OutputLayerFactory.get_exitstage(DatetimeMeta(name="d", hour_meta=None))


def example_collection():
    metas = [
        AffineMeta(name="a", gapprofile=gap("a_missing_values")),
        colour(),
        ConstantMeta(name="c", categories=[1], gapprofile=gap("c_missing_values")),
        datetime("d"),
    ]
    return OutputLayerCollection.from_profileset(profileset=MetaCollection(metas=metas, num_rows=10))


def test_collection():
    c = example_collection()
    assert list(c) == ["a", "a_missing_values", "colour", "c_missing_values", "d"]
    assert [type(h) for h in c.values()] == [ContinuousOutput] + [MultiCategoricalOutput] * 3 + [ContinuousOutput]
    masks = c.get_loss_masks({"a_missing_values": tf.one_hot([0, 1, 0], 2)})
    assert list(masks) == ["a"] and masks["a"].numpy().tolist() == [1.0, 0.0, 1.0]
    losses = c.losses
    assert list(losses) == list(c) and losses["a"] is not c.losses["a"] and losses["colour"].multiplier == 3.5
    x = tf.random.normal((3, 5))
    out = c(x, 1, training=True)
    assert list(out) == list(c) and out["colour"].shape == (3, 4) and out["a"].shape == (3, 1)
    assert all(np.array_equal(out[n], c(x)[n]) for n in c)


def test_collection_output_dict():
    c = example_collection()
    with pytest.raises(AttributeError, match="has no inbound nodes"):
        c.output_dict
    hidden = tf.keras.Input((5,))
    outputs = c(hidden)
    c(tf.random.normal((2, 5)))  # eager calls add no node
    first, second = c.output_dict, c.output_dict
    assert first is not second and list(first) == list(c) and all(first[n] is outputs[n] for n in c)


def test_collection_mapping_and_refusals():
    empty = OutputLayerCollection([])
    assert len(empty) == 0 and list(empty) == [] and empty(tf.ones((1, 1))) == {}
    assert empty.losses == {} and empty.get_loss_masks({}) == {} and empty.output_dict == {}
    c = OutputLayerCollection(exitstages=[ContinuousOutput("a", None), ContinuousOutput("b", None)])
    assert "a" in c and "z" not in c and c.get("z") is None
    with pytest.raises(KeyError, match="z"):
        c["z"]
    for probe in (lambda: c[1], lambda: 1 in c, lambda: c.get(1)):
        with pytest.raises(TypeError, match=TYPE_ERROR.format("key")):
            probe()
    with pytest.raises(TypeError, match=TYPE_ERROR.format("exitstages")):
        OutputLayerCollection((ContinuousOutput("a", None),))

    class Batch(dict):
        pass

    with pytest.raises(TypeError, match=TYPE_ERROR.format("inputs")):
        c.get_loss_masks(Batch())
    with pytest.raises(ValueError, match="'a'"):
        OutputLayerCollection([ContinuousOutput("a", None), MultiCategoricalOutput(2, "a", [1, 1], None)])
