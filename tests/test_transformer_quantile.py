"""The quantile transformer: its construction, config and mapping."""
import numpy as np
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.meta import AffineMeta
from vantorel3.transformer import DatetimeTransformer, QuantileTransformer
from vantorel3.transformer.transformers.rankencoder import interp_1d_tf, round_and_cast

ARG_TYPE = r"Argument '{}' has incorrect type \(expected {}, got {}\)"
CLIP_MIN, CLIP_MAX = -4.7534243, 4.7507577


def from_meta(quantiles, dtype=ColumnType.DOUBLE, inverse=False, output="normal", name="age"):
    meta = AffineMeta(name=name, observed_dtype=dtype, quantiles=list(quantiles))
    return QuantileTransformer.from_meta(meta, inverse, output)


def make(quantiles, inverse=False, output="normal", dtype=tf.float64, references=None):
    q = np.asarray(quantiles)
    r = np.linspace(0, 1, len(q)) if references is None else np.asarray(references)
    return QuantileTransformer("x", inverse, q, r, dtype, output)


def values(t, x, dtype=tf.float64):
    return t.call({t._col: tf.constant(x, dtype)})[t._col].numpy()


# ---------------------------------------------------------- construction


def test_from_meta_of_a_double_column():
    f, i = from_meta([1, 2, 4, 8, 16]), from_meta([1, 2, 4, 8, 16], inverse=True)
    for t in (f, i):
        assert t.references.dtype == tf.float64 and t.references.numpy().tolist() == [0, 0.25, 0.5, 0.75, 1]
        assert t.bounds_threshold.dtype == tf.float64 and t.bounds_threshold.numpy() == 1e-6
        assert (t.name, t.dtype, t.columns, t.features) == ("QuantileTransformer_age", "float64", ["age"], ["age"])
    assert np.isclose(f.domain_min.numpy(), 1.000001, rtol=0, atol=1e-15)
    assert np.isclose(f.domain_max.numpy(), 15.999999, rtol=0, atol=1e-15)
    assert np.isclose(i.image_min.numpy(), 0.000001) and np.isclose(i.image_max.numpy(), 0.999999)
    for t, absent in ((f, ("image_min", "image_max")), (i, ("domain_min", "domain_max"))):
        for name in absent:
            with pytest.raises(AttributeError):
                getattr(t, name)
    assert f.columns is not f.columns


def test_dtypes_follow_the_column_type():
    single = from_meta([1, 2, 4, 8, 16], ColumnType.FLOAT)
    assert single.quantiles.dtype == single.references.dtype == single.bounds_threshold.dtype == tf.float32
    assert single.get_config()["quantiles"].dtype == np.float32
    whole = from_meta([0, 2.5, 7], ColumnType.INTEGER)
    assert whole.dtype == "int32" and whole.quantiles.dtype == tf.float64
    assert whole.quantiles.numpy().tolist() == [0, 2.5, 7] and whole.references.numpy().tolist() == [0, 0.5, 1]
    exact = make(np.array([3, 5, 9], np.int64), dtype=tf.int64)
    assert exact.bounds_threshold.numpy() == 0 and (exact.domain_min.numpy(), exact.domain_max.numpy()) == (3, 9)
    column = make(np.array([[0.0], [1.0], [2.0]]))
    assert column.quantiles.shape == (3,)


def test_output_distributions():
    normal = make([0.0, 1.0])
    assert normal.output_clip_min.dtype == tf.float32
    assert np.isclose(normal.output_clip_min.numpy(), CLIP_MIN) and np.isclose(normal.output_clip_max.numpy(), CLIP_MAX)
    uniform = make([0.0, 1.0], output="uniform")
    assert uniform.output_clip_min is None and uniform.output_clip_max is None
    assert type(uniform.distribution).__name__ == "Uniform"
    assert (uniform.distribution.low.numpy(), uniform.distribution.high.numpy()) == (0, 1)
    for name in ("lognormal", "Normal"):
        with pytest.raises(NotImplementedError) as info:
            make([0.0, 1.0], output=name)
        assert str(info.value) == name + " not recognised. Only uniform and normal distributions are currently implemented."
    with pytest.raises(TypeError, match=ARG_TYPE.format("output_distribution", "str", "NoneType")):
        make([0.0, 1.0], output=None)
    with pytest.raises(TypeError, match=ARG_TYPE.format("output_distribution", "str", "NoneType")):
        QuantileTransformer.from_meta(AffineMeta(name="a", quantiles=[0.0, 1.0]), False, None)


def test_bad_quantile_arrays():
    # a single quantile has no range to map: refused with the column's name
    for inverse in (False, True):
        with pytest.raises(ValueError, match="QuantileTransformer of column age needs at least two quantiles"):
            from_meta([5.0], inverse=inverse)
    with pytest.raises(AttributeError):
        QuantileTransformer("x", False, [0.0, 1.0], np.array([0.0, 1.0]), tf.float64)
    with pytest.raises(ValueError, match="observed_dtype is a required property"):
        QuantileTransformer.from_meta(AffineMeta(name="a", quantiles=[0.0, 1.0]), False)
    with pytest.raises(ValueError, match="quantiles is a required property"):
        QuantileTransformer.from_meta(AffineMeta(name="a", observed_dtype=ColumnType.DOUBLE), False)


def test_config_round_trip():
    t = from_meta([0, 10, 10, 20, 40], output="uniform")
    config = t.get_config()
    assert list(config)[-4:] == ["sub_transformers", "quantiles", "references", "output_distribution"]
    assert isinstance(config["quantiles"], np.ndarray) and config["output_distribution"] == "uniform"
    same = QuantileTransformer.from_dict(config, False)
    x = [-1.0, 5.0, 10.0, 33.0]
    assert same.name == t.name and values(same, x).tolist() == values(t, x).tolist()
    other = QuantileTransformer.from_dict(config, True)
    assert other.inverse is True and hasattr(other, "image_min") and not hasattr(other, "domain_min")
    wrong = DatetimeTransformer("d", True, tf.float64, sub_transformers=[t]).get_config()
    with pytest.raises(AssertionError, match="config for the DatetimeTransformer class, not this class which is a "
                                             "QuantileTransformer"):
        QuantileTransformer.from_dict(wrong, False)
    for missing in ("sub_transformers", "col", "dtype", "quantiles", "references", "output_distribution"):
        with pytest.raises(KeyError, match=missing):
            QuantileTransformer.from_dict({k: v for k, v in config.items() if k != missing}, False)


# ------------------------------------------------------------------ mapping


TIES = [0.0, 10.0, 10.0, 20.0, 40.0]


@pytest.mark.parametrize(
    "x, probability",
    [(5.0, 0.125), (10.0, 0.375), (30.0, 0.875), (0.0, 0.0), (5e-7, 0.0), (-3.0, 0.0),
     (40.0, 1.0), (39.9999995, 1.0), (41.0, 1.0)],
)
def test_forward_probabilities(x, probability):
    assert values(make(TIES, output="uniform"), [x]).tolist() == [np.float32(probability)]
    normal = values(make(TIES), [x])[0]
    expected = {0.0: CLIP_MIN, 1.0: CLIP_MAX}.get(probability, tf.math.ndtri(np.float32(probability)).numpy())
    assert np.isclose(normal, expected, rtol=1e-6)
    if x == 10.0:
        assert np.isclose(normal, -0.3186, atol=1e-4)


@pytest.mark.parametrize(
    "output, feature, expected",
    [("normal", 0.0, 10.0), ("uniform", 0.625, 15.0), ("uniform", 0.875, 30.0), ("uniform", 1e-6, 0.0),
     ("uniform", 0.0, 0.0), ("uniform", 1 - 1e-6, 40.0), ("uniform", 1.5, 40.0), ("normal", -6.0, 0.0),
     ("normal", 6.0, 40.0)],
)
def test_inverse_values(output, feature, expected):
    got = values(make(TIES, inverse=True, output=output), [feature])
    assert got.dtype == np.float64 and np.isclose(got[0], expected, rtol=0, atol=1e-5)


def test_integer_columns_round_half_to_even():
    t = make(np.array([0.0, 10.0]), inverse=True, output="uniform", dtype=tf.int32)
    assert values(t, [0.25, 0.75], tf.float32).tolist() == [2, 8]
    forward = make(np.array([0, 10], np.int64), output="uniform", dtype=tf.int64)
    assert np.isclose(values(forward, [2.5]), [0.2])  # 2.5 is read as 2
    assert round_and_cast(tf.constant([1.1, 1.8, 2.2, 2.5, 3.5, -2.5]), tf.int32).numpy().tolist() == [1, 2, 2, 2, 4, -2]
    assert round_and_cast(tf.constant([1.5]), "float64").numpy().tolist() == [1.5]


@pytest.mark.parametrize(
    "x, source, dtype, expected",
    [
        # the float 2^63 is one past the int64 maximum; a plain cast would wrap it to the minimum
        ([2.0**63, 1e19, -1e19, -(2.0**63), 2.0**63 - 1024], tf.float64, tf.int64,
         [2**63 - 1, 2**63 - 1, -(2**63), -(2**63), 2**63 - 1024]),
        ([2.0**63, -1e30, 2.0**62], tf.float32, tf.int64, [2**63 - 1, -(2**63), 2**62]),
        ([2.0**31, 2**31 - 0.4, -3e9, -(2.0**31) - 0.4, 7.5], tf.float64, tf.int32,
         [2**31 - 1, 2**31 - 1, -(2**31), -(2**31), 8]),
        ([2.0**31, -(2.0**31), 1e30], tf.float32, tf.int32, [2**31 - 1, -(2**31), 2**31 - 1]),
    ],
)
def test_casts_to_integers_saturate_at_the_ends_of_the_range(x, source, dtype, expected):
    got = round_and_cast(tf.constant(x, source), dtype)
    assert got.dtype == dtype and got.numpy().tolist() == expected
    assert tf.function(lambda v: round_and_cast(v, dtype))(tf.constant(x, source)).numpy().tolist() == expected


@pytest.mark.parametrize(
    "dtype, quantiles",
    [
        (tf.int32, [2**31 - 301, 2**31 - 150, 2**31 - 1]),  # a narrow band whose value table ends at the maximum
        (tf.int32, [-(2**31), -(2**31) + 150, -(2**31) + 300]),
        (tf.int64, [2.0**62, 2.0**63 - 2048, 2.0**63]),  # the top quantile of values near 2^63 - 1, as a float
        (tf.int64, [-(2.0**63), -(2.0**62)]),
    ],
)
def test_integer_columns_at_the_ends_of_their_range(dtype, quantiles):
    info = np.iinfo(dtype.as_numpy_dtype)
    q = np.asarray(quantiles, np.float64)
    ends = [max(info.min, int(q[0])), min(info.max, int(q[-1]))]
    forward, inverse = make(q, dtype=dtype), make(q, inverse=True, dtype=dtype)
    mapped = values(forward, [info.min, ends[0], ends[1], info.max], dtype)
    assert mapped.tolist() == [np.float32(v) for v in (CLIP_MIN, CLIP_MIN, CLIP_MAX, CLIP_MAX)]
    back = inverse.call({"x": tf.constant([-10.0, 10.0])})["x"]
    assert back.dtype == dtype and back.numpy().tolist() == ends


def test_range_ends():
    # a tie at the lowest quantile still gives 0, not the middle of the tie
    t = make([0.0, 0.0, 10.0, 20.0], output="uniform")
    assert np.allclose(values(t, [0.0, 5.0]), [0.0, 0.5])
    assert np.isclose(t._interpolate(tf.constant([0.0], tf.float64)).numpy()[0], 1 / 6)
    # all quantiles equal: every element is masked, and one under both masks takes the upper end
    assert values(make([3.0, 3.0, 3.0]), [2.0, 3.0, 4.0]).tolist() == [np.float32(v) for v in (CLIP_MIN, CLIP_MAX,
                                                                                               CLIP_MAX)]
    xs = {"x": tf.constant([1.0], tf.float64), "y": tf.constant([2])}
    out = make(TIES).call(xs)
    assert list(out) == ["x"] and list(xs) == ["x", "y"] and out is not xs
    with pytest.raises(KeyError, match="'x'"):
        make(TIES).call({"y": tf.constant([1.0])})
    with pytest.raises(TypeError, match=ARG_TYPE.format("xs", "dict", "list")):
        make(TIES).call([])


def reference_forward(q, r, x):
    """The forward interpolation written out with interp_1d_tf, as specified."""
    a = interp_1d_tf(x, q, r)
    b = interp_1d_tf(-x, -tf.reverse(q, [0]), -tf.reverse(r, [0]))
    return tf.cast(0.5 * (a - b), r.dtype)


@pytest.mark.parametrize(
    "quantiles", [TIES, [0.0, 0.0, 0.0, 1.5, 1.5, 2.0, 7.0, 7.0], np.cumsum(np.arange(30) % 4), [1, 2, 4, 8, 16]]
)
def test_interpolation_matches_the_plain_formula_bit_for_bit(quantiles):
    rng = np.random.default_rng(1)
    q = np.asarray(quantiles, dtype=np.float64)
    x = np.concatenate([q, rng.uniform(q[0] - 1, q[-1] + 1, 200), [q[0] - 5, q[-1] + 5]])
    forward, inverse = make(q), make(q, inverse=True)
    qt, rt = forward.quantiles, forward.references
    got = forward._interpolate(tf.constant(x)).numpy()
    np.testing.assert_array_equal(got, reference_forward(qt, rt, tf.constant(x)).numpy())
    p = np.concatenate([rt.numpy(), rng.uniform(0, 1, 200)])
    got = inverse._interpolate(tf.constant(p)).numpy()
    np.testing.assert_array_equal(got, interp_1d_tf(tf.constant(p), rt, qt).numpy())


def searched(t, x):
    """The forward map through the search, step by step as the call takes it."""
    xq = round_and_cast(tf.constant(x), t.quantiles.dtype)
    p = t._unclip(t._interpolate(xq), xq <= t.domain_min, xq >= t.domain_max)
    return t._map_distribution(p).numpy()


@pytest.mark.parametrize("dtype", [tf.int32, tf.int64])
@pytest.mark.parametrize("output", ["normal", "uniform"])
@pytest.mark.parametrize(
    "quantiles",
    [[0.0, 3.0, 3.0, 3.0, 10.0, 250.5], [-40.25, -3.0, 0.0, 17.0], [7.0, 7.0, 7.0], np.array([2, 4, 4, 9], np.int64)],
)
def test_short_integer_ranges_read_the_map_from_a_table(quantiles, output, dtype):
    t = make(quantiles, output=output, dtype=dtype)
    assert t._value_table is not None
    q = np.asarray(quantiles, np.float64)
    info = np.iinfo(dtype.as_numpy_dtype)
    inside = np.arange(int(np.floor(q[0])) - 3, int(np.ceil(q[-1])) + 4)
    x = np.concatenate([inside, [info.min, info.min + 1, info.max - 1, info.max]]).astype(dtype.as_numpy_dtype)
    # an odd length: the last elements take the quantile function's scalar code path
    x = np.random.default_rng(0).permutation(np.tile(x, 3))[:-2]
    got = values(t, x, dtype)
    assert got.dtype == np.float32 and got.tobytes() == searched(t, x).tobytes()


def test_wide_integer_ranges_and_other_directions_search():
    wide = make(np.linspace(0, 1e6, 5), dtype=tf.int64)
    assert wide._value_table is None
    x = np.array([-5, 0, 3, 250_000, 250_001, 999_999, 10**12])
    np.testing.assert_array_equal(values(wide, x, tf.int64), searched(wide, x))
    assert make([0.0, 1.0])._value_table is None and make([0.0, 4.0], inverse=True, dtype=tf.int32)._value_table is None
    # 32-bit quantiles of a 64-bit column: a value may wrap on its way to them
    narrow = make(np.array([0, 10], np.int32), output="uniform", dtype=tf.int64)
    assert narrow._value_table is None
    assert values(narrow, [2**32 + 5, 5], tf.int64).tolist() == [np.float32(0.5)] * 2


def test_interp_1d_tf():
    xp, yp = tf.constant([1.0, 2.0, 2.0, 4.0]), tf.constant([0, 10, 20, 30])
    got = interp_1d_tf(tf.constant([0.0, 1.0, 1.5, 2.0, 3.0, 5.0]), xp, yp)
    assert got.dtype == tf.float64 and got.numpy().tolist() == [0, 0, 5, 10, 25, 35]
    assert interp_1d_tf(tf.constant([-1.0, 9.0]), tf.constant([3.0]), tf.constant([7.0])).numpy().tolist() == [7, 7]


def test_mapping_inside_a_dataset_and_a_function():
    t = from_meta([0, 10, 10, 20, 40])
    x = tf.constant([-1.0, 3.0, 10.0, 25.0, 50.0], tf.float64)
    eager = t({"age": x})["age"].numpy()
    mapped = next(iter(tf.data.Dataset.from_tensors({"age": x}).map(t)))["age"].numpy()
    traced = tf.function(lambda d: t(d))({"age": x})["age"].numpy()
    np.testing.assert_array_equal(eager, mapped)
    np.testing.assert_array_equal(eager, traced)
