"""Columns that the synthesizer must carry through fit and sample whatever their values, names and overrides."""
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3.model.models import DeepTableModel
from vantorel3.model.models.learnerspec import EnumerationModelSchema
from vantorel3.schema import TrainConfig
from vantorel3.synthesizer import TableSynthesizer
from vantorel3.utils import set_random_seed

TINY = dict(batch_size=32, epochs=1, steps_per_epoch=2, verbose=0)


def fit(frame, config=None):
    set_random_seed(3)
    synth = TableSynthesizer.from_df(frame, config)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.fit(frame, **TINY)
    return synth


# ----------------------------------------------------------- integer extremes


def extreme_column(dtype, top, rows, rng):
    info = np.iinfo(dtype)
    if dtype == np.int32:  # a narrow band at the end of the range
        band = rng.integers(0, 300, rows)
        values = info.max - band if top else info.min + band
    else:  # a wide spread whose end quantile is the float 2^63 (or -2^63)
        values = rng.integers(info.max // 2, info.max, rows) if top else rng.integers(info.min, info.min // 2, rows)
    values = values.astype(dtype)
    values[0] = info.max if top else info.min
    return values


EXTREMES = {"int32_top": (np.int32, True), "int32_bottom": (np.int32, False),
            "int64_top": (np.int64, True), "int64_bottom": (np.int64, False)}


def test_integer_columns_at_the_ends_of_their_range(monkeypatch):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({name: extreme_column(dtype, top, 120, rng) for name, (dtype, top) in EXTREMES.items()})
    frame["x"] = rng.normal(size=120)
    synth = fit(frame)

    # The sampled features pushed past both ends of the quantile range, as a trained model may draw them:
    # the inverse map then returns the extreme quantiles, which must stay inside the dtype's range.
    drawn = DeepTableModel.sample

    def to_the_ends(self, num_rows, seed=None):
        out = drawn(self, num_rows, seed)
        for name in EXTREMES:
            out[name] = tf.cast(tf.where(tf.range(num_rows) % 2 == 0, -10.0, 10.0), out[name].dtype)
        return out

    monkeypatch.setattr(DeepTableModel, "sample", to_the_ends)
    sample = synth.sample(6, seed=1)
    for name, (dtype, top) in EXTREMES.items():
        out = sample[name]
        assert out.dtype == dtype
        # the ends of the column, up to the float64 rounding of its quantiles, and the range's own end exactly
        ends = np.array([frame[name].min(), frame[name].max()] * 3, dtype=np.float64)
        np.testing.assert_allclose(out.to_numpy(np.float64), ends, rtol=1e-15, err_msg=name)
        info = np.iinfo(dtype)
        assert (out.max() == info.max) if top else (out.min() == info.min), name


def test_int64_columns_packed_closer_than_float64_tells_apart():
    # Near either end of int64 a float64 steps by 2048: the quantiles of these columns are a few floats,
    # which the interface lists as heavily repeated values, one of them the float 2^63 beyond int64.
    rng = np.random.default_rng(4)
    info = np.iinfo(np.int64)
    frame = pd.DataFrame({"top": info.max - rng.integers(0, 3000, 200), "bottom": info.min + rng.integers(0, 3000, 200),
                          "x": rng.normal(size=200)})
    sample = fit(frame).sample(200, seed=1)
    for name in ("top", "bottom"):
        assert sample[name].dtype == np.int64
        np.testing.assert_allclose(sample[name].to_numpy(np.float64), frame[name].mean(), rtol=1e-15, err_msg=name)
    assert np.isfinite(sample["x"]).all()


# ---------------------------------------------------------- model overrides


@pytest.mark.parametrize("kind", ["EnumerationModel", EnumerationModelSchema], ids=["name", "schema class"])
def test_an_enumeration_override_given_by_name_or_schema_class(kind):
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"id": rng.integers(0, 50, 100), "x": rng.normal(size=100)})
    synth = fit(frame, TrainConfig(model_overrides=[{"type": kind, "columns": ["id"], "start": 1000, "step": 3}]))
    assert synth.sample(6, seed=2)["id"].tolist() == [1000, 1003, 1006, 1009, 1012, 1015]


# ----------------------------------------------------------- meta overrides


def overridden_frame(rows=120):
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({
        "flag": rng.random(rows) < 0.3,
        "when": pd.to_datetime("2021-01-01 06:30:00.25") + pd.to_timedelta(rng.integers(0, 3, rows), unit="D"),
        "pair": rng.choice(["u", "v"], rows).astype(object),
        "half": rng.choice([0.5, 1.5], rows).astype(np.float32),
        "x": rng.normal(size=rows),
    })
    frame.loc[[3, 40], "when"] = pd.NaT
    return frame


OVERRIDES = TrainConfig(meta_overrides=[
    {"name": "flag", "type": "CategoricalMeta"},
    {"name": "when", "type": "CategoricalMeta"},
    {"name": "pair", "type": "BooleanMeta"},
    {"name": "half", "type": "BooleanMeta"},
])


def check_overridden(frame, out):
    for name in ["flag", "when", "pair", "half"]:
        assert out[name].dtype == frame[name].dtype
        assert set(out[name].dropna()) <= set(frame[name].dropna()), name


def test_categorical_and_boolean_overrides_of_any_column():
    frame = overridden_frame()
    synth = fit(frame, OVERRIDES)
    # datetime categories are seconds since the epoch, as the training feed gives the column
    assert sorted(synth.profileset["when"].categories) == [1609482600.25, 1609569000.25, 1609655400.25]
    check_overridden(frame, synth.sample(200, seed=4))


def test_categorical_and_boolean_overrides_on_spark(spark):
    frame = overridden_frame()
    sdf = spark.createDataFrame(frame.astype({"half": "float64"}))
    synth = fit(sdf, OVERRIDES)
    out = synth.sample(100, seed=4, spark=spark).toPandas()
    check_overridden(frame.astype({"half": "float64"}), out)


# ---------------------------------------------------------------- names


def test_column_names_that_graph_names_refuse():
    rng = np.random.default_rng(5)
    rows = 100
    frame = pd.DataFrame({
        "DOMAIN\\user": rng.choice(["p", "q", "r"], rows).astype(object),
        "a b\\c": rng.random(rows) < 0.5,
        "path/to\\when": pd.to_datetime("2021-01-01") + pd.to_timedelta(rng.integers(0, 1000, rows), unit="h"),
        "_lead\\x": np.where(rng.random(rows) < 0.2, np.nan, rng.normal(size=rows)),
        "9 lives": rng.normal(size=rows),
        "имя": rng.choice(["α", "β"], rows).astype(object),
        "名前\\値": np.where(rng.random(rows) < 0.2, np.nan, rng.normal(size=rows)),
    })
    out = fit(frame).sample(50, seed=6)
    assert list(out.columns) == list(frame.columns)
    assert out.dtypes.tolist() == frame.dtypes.tolist()
    assert set(out["DOMAIN\\user"]) <= {"p", "q", "r"} and set(out["имя"]) <= {"α", "β"}


# ------------------------------------------------------------ other dtypes


def test_training_and_sampling_under_a_mixed_precision_policy():
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({
        "x": rng.normal(size=100),
        "colour": rng.choice(["red", "blue"], 100).astype(object),
        "flag": rng.random(100) < 0.5,
        "y": np.where(rng.random(100) < 0.2, np.nan, rng.normal(size=100)),
    })
    tf.keras.mixed_precision.set_global_policy("mixed_float16")
    try:
        out = fit(frame).sample(20, seed=8)
    finally:
        tf.keras.mixed_precision.set_global_policy("float32")
    assert out.dtypes.tolist() == frame.dtypes.tolist() and np.isfinite(out["x"]).all()
