"""The categorical and missing-value transformers."""
import math

import numpy as np
import pytest
import tensorflow as tf
import tensorflow_probability as tfp

from vantorel3 import ColumnType
from vantorel3.meta import AffineMeta, CategoricalMeta, MissingValueMeta
from vantorel3.transformer import CategoricalTransformer, MissingValueTransformer, TransformerCollection

ARG_TYPE = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


def gap(name="c_missing_values", codes=(1, 2)):
    return MissingValueMeta(name=name, missing_value_indices=list(codes),
                            possible_missing_values=[math.nan, "?"][: len(codes)],
                            frequencies=[1 / len(codes)] * len(codes), proportion_missing=0.1)


def categorical(categories, dtype=ColumnType.STRING, missing=False, name="c"):
    return CategoricalMeta(name=name, observed_dtype=dtype, categories=list(categories),
                           frequencies=[1 / len(categories)] * len(categories),
                           gapprofile=gap(f"{name}_missing_values") if missing else None)


def slots(t, values, **extra):
    out = t({t._col: tf.constant(values), **extra})[t._col]
    return out.numpy().argmax(axis=1).tolist(), out


# ------------------------------------------------------------ categorical


def test_forward_one_hot_of_string_categories():
    t = CategoricalTransformer("c", False, ["a", "b", "c"], tf.string)
    hot, out = slots(t, ["a", "c", "x", "b"])
    assert out.dtype == tf.float32 and out.shape == (4, 4)
    assert out.numpy().tolist() == [[0, 1, 0, 0], [0, 0, 0, 1], [1, 0, 0, 0], [0, 0, 1, 0]]
    assert t.name == CategoricalTransformer("c", True, ["a"], tf.string).name == "CategoricalTransformer_c"


def test_forward_masks_rows_marked_missing():
    t = CategoricalTransformer.from_meta(categorical(["a", "b"], missing=True), False)
    codes = tf.constant([0, 1, 2, 0], tf.int32)
    xs = {"c": tf.constant(["a", "a", "\ufffd", "b"]), "c_missing_values": codes}
    out = t(dict(xs))
    assert out["c"].numpy().argmax(axis=1).tolist() == [1, 0, 0, 2]
    assert t.call(xs)["c_missing_values"] is codes
    with pytest.raises(KeyError, match="c_missing_values"):
        t({"c": tf.constant(["a"])})


def test_indicator_column():
    fwd = CategoricalTransformer.from_meta(gap(codes=(1, 2)), False)
    inv = CategoricalTransformer.from_meta(gap(codes=(1, 2)), True)
    assert (fwd.dtype, fwd.missing_value_col, fwd.name) == ("int32", None, "CategoricalTransformer_c_missing_values")
    hot, out = slots(fwd, np.array([0, 1, 2, 7], np.int32))
    assert hot == [0, 1, 2, 0] and out.shape == (4, 3)
    back = inv({"c_missing_values": tf.constant([0, 1, 2], tf.int32)})["c_missing_values"]
    assert back.numpy().tolist() == [0, 1, 2]


@pytest.mark.parametrize(
    "categories, dtype, indices, expected",
    [
        (["a", "b"], tf.string, [0, 1, 2, 3], [b"\xef\xbf\xbd", b"a", b"b", b"\xef\xbf\xbd"]),
        ([5, 9], tf.int32, [0, 1, 2, 3], [0, 5, 9, 0]),
        ([5, 9], tf.int64, np.array([0, 2, 1], np.int64), [0, 9, 5]),
    ],
)
def test_inverse_lookup(categories, dtype, indices, expected):
    t = CategoricalTransformer("c", True, categories, dtype)
    index_dtype = tf.int64 if dtype == tf.int64 else tf.int32
    xs = {"c": tf.constant(indices, index_dtype)}
    out = t(xs)
    assert out["c"].dtype == dtype and out["c"].numpy().tolist() == expected


def test_index_dtype_follows_the_column():
    t = CategoricalTransformer("c", False, [5, 9], tf.int64)
    assert slots(t, np.array([9, 4], np.int64))[0] == [2, 0]
    with pytest.raises((TypeError, tf.errors.InvalidArgumentError), match="int32"):
        CategoricalTransformer("c", False, [5, 9], tf.int32)({"c": tf.constant([5], tf.int64)})


@pytest.mark.parametrize(
    "column_type, dtype",
    [(ColumnType.STRING, "string"), (ColumnType.INTEGER, "int32"), (ColumnType.LONG, "int64"),
     (ColumnType.DATE, "int64"), (ColumnType.BOOLEAN, "bool"),
     # float categories (a categorical override on a float column) key the tables in float64, and so do
     # datetime categories, seconds since the epoch as the column reaches the transformers
     (ColumnType.DOUBLE, "float64"), (ColumnType.FLOAT, "float64"), (ColumnType.DATETIME, "float64")],
)
def test_from_meta_dtype(column_type, dtype):
    assert CategoricalTransformer.from_meta(categorical([1, 2], column_type), False).dtype == dtype


@pytest.mark.parametrize(
    "column_type, categories, values, slots_expected, back",
    [
        # a categorical override on a boolean column: the column's own bool tensor, and bools back
        (ColumnType.BOOLEAN, [True, False], [False, True, True], [2, 1, 1], [True, False, False]),
        # on a datetime column: float64 seconds since the epoch, both ways
        (ColumnType.DATETIME, [1609459200.0, 1609545600.5], [1609545600.5, 1609459200.0, 3.0], [2, 1, 0],
         [1609459200.0, 1609545600.5, 0.0]),
    ],
)
def test_boolean_and_datetime_categories_work_both_ways(column_type, categories, values, slots_expected, back):
    meta = categorical(categories, column_type, missing=True)
    fwd, inv = CategoricalTransformer.from_meta(meta, False), CategoricalTransformer.from_meta(meta, True)
    codes = tf.constant([0, 0, 0], tf.int32)
    found = tf.function(lambda xs: fwd(xs))({"c": tf.constant(np.array(values)), "c_missing_values": codes})["c"]
    assert found.numpy().argmax(axis=1).tolist() == slots_expected
    out = inv({"c": tf.constant([1, 2, 0], tf.int32)})["c"]
    assert out.dtype == inv.dtype and out.numpy().tolist() == back


def test_float_categories_work_both_ways():
    meta = categorical([0.5, -0.0, 2.25], ColumnType.DOUBLE)
    fwd, inv = CategoricalTransformer.from_meta(meta, False), CategoricalTransformer.from_meta(meta, True)
    assert slots(fwd, np.array([2.25, 0.0, 0.5, 7.0]))[0] == [3, 2, 1, 0]
    assert slots(fwd, np.array([2.25, 0.5], np.float32))[0] == [3, 1]  # a FLOAT column's tensor
    back = inv({"c": tf.constant([1, 3, 0], tf.int32)})["c"]
    assert back.dtype == tf.float64 and back.numpy().tolist() == [0.5, 2.25, 0.0]


def test_table_is_built_on_the_first_layer_call():
    t = CategoricalTransformer("c", False, ["a"], tf.string)
    assert t.table is None
    with pytest.raises(AssertionError) as info:
        t.call({"c": tf.constant(["a"])})
    assert str(info.value) == (str(CategoricalTransformer) + " object is being called but has not yet been fit.")
    assert slots(t, ["a"])[0] == [1]
    assert t.built and t.table is not None
    xs = {"c": tf.constant(["a"])}
    assert t.call(xs) is xs


def test_table_built_while_tracing_serves_eager_calls():
    t = CategoricalTransformer("c", False, ["a", "b"], tf.string)
    mapped = tf.data.Dataset.from_tensors({"c": tf.constant(["b", "a"])}).map(t)
    assert next(iter(mapped))["c"].numpy().argmax(axis=1).tolist() == [2, 1]
    assert slots(t, ["a"])[0] == [1]


def test_categorical_constructor_and_config():
    with pytest.raises(TypeError, match=ARG_TYPE.format("missing_value_col", "str", "int")):
        CategoricalTransformer("c", False, ["a"], tf.string, 1)
    with pytest.raises(TypeError):
        CategoricalTransformer("c", False, ["a"], tf.string, sub_transformers=[])
    with pytest.raises(TypeError, match="CategoricalTransformer_c'"):
        CategoricalTransformer("c", False, ["a"], None)
    categories = ("a", "b")
    t = CategoricalTransformer("c", False, categories, tf.string, "c_mv")
    assert t.categories == ["a", "b"]
    config = t.get_config()
    assert config["categories"] == ["a", "b"] and config["categories"] is not t.categories
    assert config["sub_transformers"] == {} and config["missing_value_col"] == "c_mv"
    del config["__class__"]  # not read
    for inverse in (False, True):
        r = CategoricalTransformer.from_dict(config, inverse)
        assert (r.name, r.dtype, r.categories, r.missing_value_col, r.inverse) == (
            t.name, "string", ["a", "b"], "c_mv", inverse)
    for missing in ("col", "dtype", "categories", "missing_value_col"):
        with pytest.raises(KeyError, match=missing):
            CategoricalTransformer.from_dict({k: v for k, v in config.items() if k != missing}, False)
    with pytest.raises(ValueError, match="categories is a required property"):
        CategoricalTransformer.from_meta(CategoricalMeta(name="c"), False)


def test_inverse_table_of_an_unsupported_dtype():
    t = CategoricalTransformer("c", True, [0.5, 1.5], tf.float16)
    with pytest.raises(KeyError):
        t({"c": tf.constant([1])})
    assert t.table is None


@pytest.mark.parametrize(
    "column_type, fed",
    # a nullable unsigned pandas column reaches the transformers in its own dtype, while its meta records
    # INTEGER (UInt32) or LONG (UInt64): the signed dtype of the same width keys the table
    [(ColumnType.INTEGER, np.uint32), (ColumnType.LONG, np.uint64), (ColumnType.LONG, np.uint32),
     (ColumnType.INTEGER, np.uint8)],
)
def test_integer_categories_fed_unsigned(column_type, fed):
    meta = categorical([4, 0, 2], column_type, missing=True)
    fwd = CategoricalTransformer.from_meta(meta, False)
    top = np.iinfo(fed).max  # beyond a signed dtype of the same width: no category, even once wrapped
    values = np.array([2, 0, 4, 3, top, 4], fed)
    codes = tf.constant([0, 0, 0, 0, 0, 1], tf.int32)
    for run in (fwd, tf.function(fwd)):
        out = run({"c": tf.constant(values), "c_missing_values": codes})["c"]
        assert out.numpy().argmax(axis=1).tolist() == [3, 2, 1, 0, 0, 0]


def test_integer_categories_beyond_the_dtype_are_refused():
    # int32 would take 3000000000 as -1294967296, a category that matches no value
    t = CategoricalTransformer.from_meta(categorical([1, 3_000_000_000], ColumnType.INTEGER), False)
    with pytest.raises(ValueError, match="Category 3000000000 of column 'c' lies outside the range of int32"):
        t({"c": tf.constant([1], tf.int32)})
    inverse = CategoricalTransformer.from_meta(categorical([1, 2**63], ColumnType.LONG), True)
    with pytest.raises(ValueError, match=f"Category {2**63} of column 'c' lies outside the range of int64"):
        inverse({"c": tf.constant([1], tf.int64)})


# ---------------------------------------------------------- missing value


def imputer(inverse=False, **kw):
    return MissingValueTransformer("x", "x_mv", tf.float64, inverse, **kw)


def test_imputes_flagged_rows_only():
    t = imputer()
    data = tf.constant([1.5, 2.5, 3.5, 4.5, 5.5], tf.float64)
    codes = tf.constant([0, 1, 2, 3, 0], tf.int32)
    xs = {"x": data, "x_mv": codes}
    out = t.call(xs)
    got = out["x"].numpy()
    assert out is xs and out["x"].dtype == tf.float64 and out["x_mv"] is codes
    assert got[0] == 1.5 and got[4] == 5.5 and not np.isin(got[1:4], [2.5, 3.5, 4.5]).any()
    none = t.call({"x": data, "x_mv": tf.zeros([5], tf.int32)})["x"]
    np.testing.assert_array_equal(none.numpy(), data.numpy())
    every = t.call({"x": data, "x_mv": tf.ones([5], tf.int32)})["x"].numpy()
    assert not np.isin(every, data.numpy()).any()
    whole = t.call({"x": tf.constant([7, 8], tf.int64), "x_mv": tf.constant([1, 0])})["x"]
    assert whole.dtype == tf.int64 and whole.numpy()[1] == 8


def test_draws_come_from_the_distribution_given():
    t = imputer(sampling_distribution=tfp.distributions.Uniform(10.0, 11.0))
    got = t.call({"x": tf.zeros([200], tf.float64), "x_mv": tf.ones([200], tf.int32)})["x"].numpy()
    assert got.min() >= 10 and got.max() < 11 and got.std() > 0.1


def test_inverse_passes_through_and_names():
    xs = {}
    assert imputer(inverse=True).call(xs) is xs
    assert imputer().name == imputer(inverse=True).name == "MissingValueTransformer_x_x_mv"
    assert imputer().columns == imputer().features == ["x", "x_mv"]
    with pytest.raises(KeyError, match="'x'"):
        imputer().call({"x_mv": tf.constant([0])})
    with pytest.raises(TypeError, match=ARG_TYPE.format("missing_value_col", "str", "NoneType")):
        MissingValueTransformer("x", None, tf.float64)


def test_shared_default_distributions_and_config():
    assert imputer().sampling_distribution is imputer().sampling_distribution
    meta = AffineMeta(name="income", observed_dtype=ColumnType.LONG, quantiles=[0.0, 1.0],
                      gapprofile=gap("income_missing_values"))
    a, b = MissingValueTransformer.from_meta(meta, False), MissingValueTransformer.from_meta(meta, True)
    assert a.sampling_distribution is b.sampling_distribution
    assert a.sampling_distribution is not imputer().sampling_distribution
    assert (a.dtype, a.missing_value_col, a.col) == ("int64", "income_missing_values", "income")
    config = a.get_config()
    assert config["sampling_distribution"] is a.sampling_distribution
    r = MissingValueTransformer.from_dict(config)
    assert (r.name, r.dtype, r.columns, r.inverse) == (a.name, a.dtype, a.columns, False)
    assert r.sampling_distribution is a.sampling_distribution
    wrong = CategoricalTransformer("c", False, ["a"], tf.string).get_config()
    with pytest.raises(AssertionError, match="config for the CategoricalTransformer class, not this class which is a "
                                             "MissingValueTransformer"):
        MissingValueTransformer.from_dict(wrong)
    with pytest.raises(KeyError, match="__class__"):
        MissingValueTransformer.from_dict({})
    with pytest.raises(AttributeError) as info:
        MissingValueTransformer.from_meta(AffineMeta(name="income", observed_dtype=ColumnType.LONG), False)
    assert str(info.value) == "No valid missing value meta found for column income"


def test_imputation_inside_a_dataset():
    t = imputer()
    xs = {"x": tf.constant([1.0, 2.0, 3.0], tf.float64), "x_mv": tf.constant([0, 1, 0])}
    collection = TransformerCollection([t])
    out = next(iter(tf.data.Dataset.from_tensors(xs).repeat(2).map(collection)))
    assert out["x"].numpy()[[0, 2]].tolist() == [1.0, 3.0] and out["x"].numpy()[1] != 2.0
