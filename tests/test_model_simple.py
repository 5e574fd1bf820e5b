"""The sampling model and the enumeration model."""
import math

import numpy as np
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, MetaCollection, MissingValueMeta
from vantorel3.model.models import EnumerationModel, SamplingModel

TYPE_ERROR = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


def gap(name="c_missing_values", freqs=(0.6, 0.4), proportion=0.25):
    return MissingValueMeta(
        name=name,
        missing_value_indices=list(range(1, len(freqs) + 1)),
        possible_missing_values=[math.nan, None][: len(freqs)],
        frequencies=list(freqs),
        proportion_missing=proportion,
    )


def categorical(name="c", freqs=(0.5, 0.3, 0.2), gapprofile=None):
    cats = [f"k{i}" for i in range(len(freqs))]
    return CategoricalMeta(name=name, observed_dtype="string", categories=cats, frequencies=list(freqs),
                           gapprofile=gapprofile)


def collection(*metas, num_rows=100):
    return MetaCollection(metas=list(metas), num_rows=num_rows)


def integer(name="id", dtype=ColumnType.INTEGER):
    return AffineMeta(name=name, observed_dtype=dtype, quantiles=[0.0], intervals=[1], min_value=1)


# ------------------------------------------------------------------ sampling


def test_sampling_names_and_columns():
    assert SamplingModel(collection(categorical())).name == "SamplingModel"
    assert SamplingModel(collection(categorical()), name="").name == "SamplingModel"
    assert SamplingModel(collection(categorical()), name="rare").name == "rare"
    with pytest.raises(TypeError, match=TYPE_ERROR.format("name", "str", "int")):
        SamplingModel(collection(categorical()), name=5)
    assert SamplingModel(collection(categorical())).cols == ["c"]
    assert SamplingModel(collection(categorical(gapprofile=gap()))).cols == ["c", "c_missing_values"]


def test_sampling_refuses_other_collections():
    flag = BooleanMeta(name="flag", observed_dtype="bool", categories=[True, False], frequencies=[0.5, 0.5])
    for metas, message in [
        ([categorical("a"), categorical("b")], "SamplingModel can only be used with a single CategoricalMeta. Received 2 metas."),
        ([], "SamplingModel can only be used with a single CategoricalMeta. Received 0 metas."),
        ([flag], "SamplingModel can only be used with categorical meta. Received meta 'flag' which is a BooleanMeta"),
    ]:
        with pytest.raises(ValueError) as err:
            SamplingModel(collection(*metas))
        assert str(err.value) == message


def test_sampling_needs_a_fit():
    model = SamplingModel(collection(categorical()), name="rare")
    with pytest.raises(ValueError) as err:
        model.sample(3)
    assert str(err.value) == (
        "SamplingModel 'rare' has not been fitted. Please call `fit` or `fit_spark` before calling sample."
    )
    assert model.fit(None, 0, 0) is model
    assert model.fit_spark(None, None, None, "any", "values", 3, None) is model
    assert model.sample(3)["c"].shape == (3,)


def test_sampling_distributions():
    model = SamplingModel(collection(categorical(freqs=(0.5, 0.5, 0.0), gapprofile=gap()))).fit(None, 1, 1)
    np.testing.assert_allclose(model.tf_frequencies.numpy(), [[0.5, 0.5, 0.0]])
    np.testing.assert_allclose(model.tf_missing_value_frequencies.numpy(), [[0.75, 0.15, 0.1]], rtol=1e-6)
    out = model.sample(4000, 3)
    assert list(out) == ["c", "c_missing_values"]
    for values in out.values():
        assert values.dtype == tf.int32 and values.shape == (4000,)
    assert set(out["c"].numpy()) == {1, 2}  # never the zero-frequency category, never 0
    codes = np.bincount(out["c_missing_values"].numpy(), minlength=3) / 4000
    np.testing.assert_allclose(codes, [0.75, 0.15, 0.1], atol=0.03)


def test_sampling_seeds():
    model = SamplingModel(collection(categorical(gapprofile=gap()))).fit(None, 1, 1)
    for seed in (7, 0):
        first, second = model.sample(50, seed), model.sample(50, seed)
        for name in first:
            np.testing.assert_array_equal(first[name], second[name])
    assert not np.array_equal(model.sample(200)["c"], model.sample(200)["c"])
    for args, arg, got in [((True,), "num_rows", "bool"), ((3.0,), "num_rows", "float"), ((3, True), "seed", "bool")]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format(arg, "int", got)):
            model.sample(*args)


def test_sampling_category_and_indicator_draw_on_separate_streams():
    # Equal distributions for the two draws: one stream would give equal codes.
    meta = categorical(freqs=(0.5, 0.5), gapprofile=gap(freqs=(1.0,), proportion=0.5))
    out = SamplingModel(collection(meta)).fit(None, 1, 1).sample(200, 11)
    assert not np.array_equal(out["c"].numpy() - 1, out["c_missing_values"].numpy())


def test_sampling_config_round_trip():
    model = SamplingModel(collection(categorical(gapprofile=gap())), name="rare").fit(None, 1, 1)
    config = model.get_config()
    assert list(config) == ["name", "__class__", "profileset"]
    assert config["__class__"] == "SamplingModel"
    back = SamplingModel.from_config(config)
    assert back.name == "rare" and back.tf_frequencies is None
    assert back.profileset.get_config() == model.profileset.get_config()
    with pytest.raises(AssertionError, match="config for the SamplingModel class, not this class which is a Other"):
        type("Other", (SamplingModel,), {}).from_config(config)


@pytest.mark.parametrize(
    "column_type, index_dtype",
    [(ColumnType.LONG, tf.int64), (ColumnType.DATE, tf.int64), (ColumnType.INTEGER, tf.int32),
     (ColumnType.STRING, tf.int32), (ColumnType.DOUBLE, tf.int32), (ColumnType.BOOLEAN, tf.int32)],
)
def test_sampling_indices_in_the_index_dtype_of_the_column(column_type, index_dtype):
    # The categorical transformer of a long-integer column reads int64 indices back into categories,
    # as the deep model's sampling layer draws them; the missing-value codes stay int32.
    meta = CategoricalMeta(name="c", observed_dtype=column_type, categories=[7, 8, 9], frequencies=[0.5, 0.3, 0.2],
                           gapprofile=gap())
    model = SamplingModel(collection(meta)).fit(None, 1, 1)
    for seed in (None, 5):
        out = model.sample(500, seed)
        assert out["c"].dtype == index_dtype and out["c_missing_values"].dtype == tf.int32
        assert set(out["c"].numpy()) == {1, 2, 3}
    # the seeded draw gives the same indices whatever their dtype
    string = SamplingModel(collection(categorical(freqs=(0.5, 0.3, 0.2), gapprofile=gap()))).fit(None, 1, 1)
    np.testing.assert_array_equal(model.sample(300, 5)["c"].numpy(), string.sample(300, 5)["c"].numpy())


# --------------------------------------------------------------- enumeration


@pytest.mark.parametrize(
    "dtype, start, step, rows, expected",
    [
        (ColumnType.INTEGER, 1, 1, 3, [1, 2, 3]),
        (ColumnType.LONG, 1, 1, 3, [1, 2, 3]),
        (ColumnType.INTEGER, 10, -2, 4, [10, 8, 6, 4]),
        (ColumnType.LONG, 2**40, 3, 2, [2**40, 2**40 + 3]),
        (ColumnType.INTEGER, 5, 3, 0, []),
    ],
)
def test_enumeration_sequences(dtype, start, step, rows, expected):
    model = EnumerationModel(collection(integer(dtype=dtype)), start=start, step=step)
    out = model.sample(rows, 7)
    assert list(out) == ["id"]
    assert out["id"].dtype == (tf.int32 if dtype == ColumnType.INTEGER else tf.int64)
    assert out["id"].numpy().tolist() == expected
    np.testing.assert_array_equal(model.sample(rows, 8)["id"], out["id"])


def test_enumeration_arguments():
    meta = collection(integer())
    assert EnumerationModel(meta).name == "EnumerationModel"
    assert EnumerationModel(meta, name="").name == "EnumerationModel"
    assert EnumerationModel(meta, name="ids").name == "ids"
    assert EnumerationModel(meta).cols == ["id"]
    for kwargs, arg, expected, got in [
        ({"start": True}, "start", "int", "bool"),
        ({"step": 1.0}, "step", "int", "float"),
        ({"name": 5}, "name", "str", "int"),
    ]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format(arg, expected, got)):
            EnumerationModel(meta, **kwargs)
    model = EnumerationModel(meta)
    for args, arg, got in [((True,), "num_rows", "bool"), ((3.0,), "num_rows", "float"), ((5, 1.5), "seed", "float")]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format(arg, "int", got)):
            model.sample(*args)
    assert model.fit(tf.data.Dataset.range(3).repeat(), 1, 1) is model
    assert model.fit_spark(None, None, None, None, None, None, None) is model


@pytest.mark.parametrize(
    "metas, step, message",
    [
        ([integer("a"), integer("b")], 1, "EnumerationModel only supports single columns."),
        ([AffineMeta(name="f", observed_dtype=ColumnType.FLOAT)], 1, "EnumerationModel only supports integers."),
        ([categorical()], 1, "EnumerationModel only supports integers."),
        ([integer()], 0, "EnumerationModel does not support step=0."),
    ],
)
def test_enumeration_checks(metas, step, message):
    with pytest.raises(AssertionError) as err:
        EnumerationModel(collection(*metas), step=step)
    assert str(err.value) == message


def test_enumeration_config_keeps_the_name():
    model = EnumerationModel(collection(integer()), start=5, step=3, name="ids")
    config = model.get_config()
    assert list(config)[:4] == ["__class__", "profileset", "start", "step"]
    assert (config["__class__"], config["start"], config["step"], config["name"]) == ("EnumerationModel", 5, 3, "ids")
    back = EnumerationModel.from_config(config)
    assert (back.cols, back.start, back.step, back.name) == (["id"], 5, 3, "ids")
    del config["name"]  # a config written without one
    assert EnumerationModel.from_config(config).name == "EnumerationModel"
