import numpy as np
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.layer.entrystages import InputLayer, InputLayerCollection, InputLayerFactory, PassThroughInput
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


def gap(name, codes=1):
    return MissingValueMeta(
        name=name,
        missing_value_indices=list(range(1, codes + 1)),
        possible_missing_values=[None] * codes,
        frequencies=[1.0 / codes] * codes,
        proportion_missing=0.25,
    )


def categorical(name, k=3, gapprofile=None):
    return CategoricalMeta(
        name=name,
        observed_dtype=ColumnType.INTEGER,
        categories=list(range(1, k + 1)),
        frequencies=[1.0 / k] * k,
        gapprofile=gapprofile,
    )


def constant(name, gapprofile=None):
    return ConstantMeta(name=name, observed_dtype=ColumnType.LONG, categories=[1], gapprofile=gapprofile)


def datetime(name, hour=True, constant_parts=(), gapprofile=None):
    def part(p):
        return constant(f"{name}_{p}") if p in constant_parts else categorical(f"{name}_{p}", 2)

    return DatetimeMeta(
        name=name,
        observed_dtype=ColumnType.DATETIME,
        unix_meta=AffineMeta(name=name, observed_dtype=ColumnType.DOUBLE, quantiles=[0.0, 1.0], gapprofile=gapprofile),
        hour_meta=part("hour") if hour else None,
        dow_meta=part("dow"),
        day_meta=part("day"),
        month_meta=part("month"),
        year_meta=part("year"),
        gapprofile=gapprofile,
    )


@pytest.mark.parametrize(
    "meta, width",
    [
        (categorical("colour"), 4),
        (gap("g", 2), 3),
        (gap("g", 1), 2),
        (BooleanMeta(name="b", observed_dtype=ColumnType.BOOLEAN, categories=[True, False], frequencies=[0.5, 0.5]), 3),
        (AffineMeta(name="a", observed_dtype=ColumnType.DOUBLE), 1),
        (constant("c"), 1),
        (datetime("d"), 1),
    ],
)
def test_pass_through_width_from_meta(meta, width):
    layer = PassThroughInput.from_meta(meta)
    assert type(layer) is PassThroughInput and layer.input_name == meta.name
    assert layer.name == meta.name + "_InputLayer" and layer.shape == (width,) and type(layer.shape) is tuple
    tensor = layer.input_tensor
    assert tensor is layer.input_tensor and tensor.name == meta.name and tensor.shape.as_list() == [None, width]


def test_pass_through_call_config_and_ignored_keywords():
    layer = PassThroughInput("colour", 4, name="other", dtype="float64", trainable=False)
    assert layer.name == "colour_InputLayer" and layer.dtype == "float32" and layer.trainable
    assert layer.input_tensor.dtype == tf.float32
    x = tf.ones((2, 4))
    assert layer(x) is x and layer.call(x, 1, training=True, extra=2) is x
    config = layer.get_config()
    assert list(config)[-2:] == ["input_name", "shape"] and config["shape"] == (4,) and "__class__" not in config
    assert config["input_name"] == "colour" and "nodes" not in config
    shape = (3,)
    assert InputLayer(shape, "x").shape is shape


class Named(tuple):
    pass


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda: PassThroughInput("a", True), "nodes"),
        (lambda: PassThroughInput("a", 2.0), "nodes"),
        (lambda: PassThroughInput(None, 2), "input_name"),
        (lambda: PassThroughInput(1, 2.0), "input_name"),  # input_name is tested first
        (lambda: InputLayer([1], "a"), "shape"),
        (lambda: InputLayer(Named((1,)), "a"), "shape"),
        (lambda: InputLayer((1,), None), "input_name"),
    ],
)
def test_constructor_types(build, argument):
    with pytest.raises(TypeError, match=TYPE_ERROR.format(argument)):
        build()


def test_base_is_abstract_and_shape_keyword_refused():
    base = InputLayer((2,), "a")
    assert base.shape == (2,) and base.input_tensor.shape.as_list() == [None, 2]
    for reach in (lambda: base.call(1), lambda: InputLayer.from_meta(constant("c"))):
        with pytest.raises(NotImplementedError) as info:
            reach()
        assert str(info.value) == ""
    with pytest.raises(TypeError, match="multiple values for keyword argument 'shape'"):
        PassThroughInput("a", 2, shape=(3,))


@pytest.mark.parametrize(
    "meta, names",
    [
        (datetime("d"), ["d", "d_hour", "d_dow", "d_day", "d_month", "d_year"]),
        (datetime("d", hour=False), ["d", "d_dow", "d_day", "d_month", "d_year"]),
        (datetime("d", constant_parts=("hour", "dow", "day", "month", "year")), ["d"]),
        (datetime("d", constant_parts=("hour", "year")), ["d", "d_dow", "d_day", "d_month"]),
        (constant("c"), ["c"]),
        (gap("g"), ["g"]),
    ],
)
def test_factory(meta, names):
    layers = InputLayerFactory.get_entrystage(meta)
    assert type(layers) is list and [layer.input_name for layer in layers] == names
    assert all(type(layer) is PassThroughInput for layer in layers)
    assert InputLayerFactory.get_entrystage(meta=meta)[0] is not layers[0]


def test_factory_passes_unset_part_errors():
    unset = DatetimeMeta(name="d", observed_dtype=ColumnType.DATETIME, unix_meta=AffineMeta(name="d"), hour_meta=None)
    with pytest.raises(ValueError, match="dow_meta is a required property"):
        InputLayerFactory.get_entrystage(unset)


def example_collection():
    metas = [
        AffineMeta(name="n", observed_dtype=ColumnType.DOUBLE),
        datetime("d", constant_parts=("hour", "year"), gapprofile=gap("d_missing_values")),
        categorical("k"),
        constant("c", gapprofile=gap("c_missing_values", 2)),
    ]
    return MetaCollection(metas=metas, num_rows=10)


def test_collection_from_profileset():
    profileset = example_collection()
    c = InputLayerCollection.from_profileset(profileset=profileset)
    names = ["n", "d", "d_dow", "d_day", "d_month", "d_missing_values", "k", "c", "c_missing_values"]
    assert list(c) == names and len(c) == 9 and [layer.input_name for layer in c.entrystages] == names
    first, second = c.input_dict, c.input_dict
    assert first is not second and list(first) == names
    assert all(first[n] is second[n] is c[n].input_tensor for n in names)
    batch = {n: tf.ones((2, c[n].shape[0])) for n in names}
    batch["extra"] = tf.zeros((2, 1))
    out = c(batch, 1, training=False)
    assert type(out) is list and all(o is batch[n] for o, n in zip(out, names))
    other = InputLayerCollection.from_profileset(profileset)
    assert other["n"] is not c["n"] and other["n"].input_tensor is not c["n"].input_tensor
    joined = tf.keras.layers.Concatenate(axis=1)(c(c.input_dict))
    model = tf.keras.Model(c.input_dict, joined)
    assert sorted(model.input_names) == sorted(names) and joined.shape.as_list() == [None, 21]


def test_collection_mapping_and_refusals():
    empty = InputLayerCollection([])
    assert len(empty) == 0 and list(empty) == [] and empty.entrystages == [] and empty.input_dict == {}
    assert empty({}) == []
    c = InputLayerCollection(entrystages=[PassThroughInput("a", 1), PassThroughInput("b", 2)])
    assert "a" in c and "z" not in c and c.get("z") is None and c.keys() == {"a", "b"}
    with pytest.raises(KeyError, match="z"):
        c["z"]
    with pytest.raises(KeyError, match="b"):
        c({"a": tf.ones((1, 1))})
    for probe in (lambda: c[1], lambda: 1 in c, lambda: c[np.str_("a")], lambda: c.get(1)):
        with pytest.raises(TypeError, match=TYPE_ERROR.format("key")):
            probe()
    with pytest.raises(TypeError, match=TYPE_ERROR.format("entrystages")):
        InputLayerCollection((PassThroughInput("a", 1),))


def test_collection_refuses_two_layers_of_one_name():
    with pytest.raises(ValueError, match="'a'"):
        InputLayerCollection([PassThroughInput("a", 1), PassThroughInput("b", 1), PassThroughInput("a", 2)])
    # A datetime column's hour part beside a user column of that name.
    clash = MetaCollection(metas=[datetime("ts"), categorical("ts_hour")], num_rows=10)
    with pytest.raises(ValueError, match="'ts_hour'"):
        InputLayerCollection.from_profileset(clash)
