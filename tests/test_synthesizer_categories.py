"""Integer categories through fit and sample: 64-bit integer columns on the sampling model, nullable
unsigned columns of few values, and unsigned values at and beyond the signed range of their width.  Each
test puts all its kinds of column into one table, so that one fit serves them all."""
import numpy as np
import pandas as pd
import pytest
from test_synthesizer_columns import fit

from vantorel3.schema import TrainConfig
from vantorel3.synthesizer import TableSynthesizer

ROWS = 150


def models_of(synth):
    return {tuple(model.cols): type(model).__name__ for model in synth.learnerset.models}


def integer_column(kind, values):
    if kind == "int64":
        return values.astype(np.int64)
    if kind == "timedelta":  # a duration of few values: a LONG column of seconds
        return pd.Series(pd.to_timedelta(values, unit="s"))
    return pd.Series(pd.array(values, dtype=kind))  # Int64, UInt32, UInt64


def integer_frame(columns, distinct, seed):
    """One column per (name, kind, missing); values spaced by 3, every 7th row missing where asked."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: integer_column(kind, rng.integers(0, distinct, ROWS) * 3 + 1)
                          for name, kind, _ in columns})
    for name, kind, missing in columns:
        if missing:
            frame.loc[::7, name] = pd.NaT if kind == "timedelta" else pd.NA
    return frame


def check_own_values(frame, out, columns):
    """Every column comes back in its dtype, with values of its own, missing where it was missing."""
    assert out.dtypes.tolist() == frame.dtypes.tolist()
    for name, _, missing in columns:
        assert set(out[name].dropna().tolist()) <= set(frame[name].dropna().tolist()), name
        assert out[name].notna().any(), name
        assert out[name].isna().any() == missing, name


# --------------------------------------------- the sampling model on int64


OVERRIDDEN = [("int64", "int64", False), ("Int64", "Int64", False), ("Int64_na", "Int64", True),
              ("duration", "timedelta", False), ("duration_nat", "timedelta", True),
              ("UInt32_na", "UInt32", True), ("UInt64", "UInt64", False)]


def test_sampling_overrides_on_integer_columns():
    # The README's override, on every kind of integer column; the deep model takes x.
    frame = integer_frame(OVERRIDDEN, 5, seed=0)
    frame["x"] = np.random.default_rng(1).normal(size=ROWS)
    overrides = [{"type": "SamplingModel", "columns": [name]} for name, _, _ in OVERRIDDEN]
    synth = fit(frame, TrainConfig(model_overrides=overrides))
    models = models_of(synth)
    for name, _, missing in OVERRIDDEN:
        assert models[(name, f"{name}_missing_values") if missing else (name,)] == "SamplingModel"
    assert models[("x",)] == "DeepTableModel"
    for seed in (1, None):
        check_own_values(frame, synth.sample(200, seed=seed), OVERRIDDEN)


MANY = [("int64", "int64", False), ("Int64", "Int64", True), ("duration", "timedelta", False),
        ("UInt64", "UInt64", False)]


def test_integer_columns_of_many_categories_on_the_sampling_model():
    # Below min_num_unique an integer column is categorical; 50 categories are beyond the deep model's share.
    frame = integer_frame(MANY, 50, seed=2)
    synth = fit(frame, TrainConfig(min_num_unique=100))
    assert set(models_of(synth).values()) == {"SamplingModel"}
    check_own_values(frame, synth.sample(300, seed=2), MANY)


def test_spark_bigint_categories_on_the_sampling_model(spark):
    # "few" (5 values) by the override, "many" (50 values) by min_num_unique; both with nulls.
    rng = np.random.default_rng(3)
    values = {"few": rng.integers(0, 5, 120) * 3 + 2**40, "many": rng.integers(0, 50, 120) * 3 + 2**40}
    frame = pd.DataFrame({name: pd.Series(v.tolist(), dtype=object) for name, v in values.items()})
    frame.loc[::9, "few"] = None
    frame.loc[::11, "many"] = None
    sdf = spark.createDataFrame(frame)
    assert sdf.dtypes == [("few", "bigint"), ("many", "bigint")]
    config = TrainConfig(min_num_unique=100, model_overrides=[{"type": "SamplingModel", "columns": ["few"]}])
    synth = fit(sdf, config)
    assert models_of(synth) == {("few", "few_missing_values"): "SamplingModel",
                                ("many", "many_missing_values"): "SamplingModel"}
    out = synth.sample(200, seed=3, spark=spark)
    assert out.dtypes == sdf.dtypes
    got = out.toPandas()
    for name in values:
        assert set(got[name].dropna().astype(np.int64)) <= set(frame[name].dropna()), name
        assert got[name].isna().any() and got[name].notna().any(), name


# ------------------------------------------- nullable unsigned, few values


UNSIGNED = [("UInt32", "UInt32", False), ("UInt64", "UInt64", False),
            ("UInt32_na", "UInt32", True), ("UInt64_na", "UInt64", True)]


def test_nullable_unsigned_columns_of_few_values():
    # No overrides: five values make each column categorical, in the deep model.
    frame = integer_frame(UNSIGNED, 5, seed=4)
    frame["x"] = np.random.default_rng(5).normal(size=ROWS)
    synth = fit(frame)
    assert all(type(synth.profileset[name]).__name__ == "CategoricalMeta" for name, _, _ in UNSIGNED)
    assert set(models_of(synth).values()) == {"DeepTableModel"}
    check_own_values(frame, synth.sample(300, seed=4), UNSIGNED)


# ------------------------------- nullable unsigned, at and beyond the signed range


@pytest.mark.parametrize("distinct", [1, 4, 60], ids=["one value", "few values", "many values"])
@pytest.mark.parametrize("kind, held, suggested", [("UInt32", np.int32, "Int64"), ("UInt64", np.int64, "float64")])
def test_unsigned_values_beyond_the_signed_range_are_refused_when_the_synthesizer_is_built(kind, held, suggested,
                                                                                          distinct):
    # Modelled in the signed type of their width, they would all come back as its largest value; one
    # value alone (2^63 in a UInt64 column) is a constant, which no model could give back.
    info = np.iinfo(held)
    values = pd.array((np.arange(ROWS) % distinct).astype(np.uint64) + np.uint64(info.max) + np.uint64(1), dtype=kind)
    values[::7] = pd.NA
    frame = pd.DataFrame({"c": values, "x": np.random.default_rng(6).normal(size=ROWS)})
    message = (f"Column 'c' of dtype {kind} holds values above {info.max}: it is modelled as {held.__name__}, "
               f"which holds {info.min} to {info.max}; give the column a dtype that holds its values, such as "
               f"{suggested}")
    with pytest.raises(ValueError, match=f"^{message}$"):
        TableSynthesizer.from_df(frame)


def test_unsigned_values_up_to_the_signed_range_and_a_repeated_value_beyond_it():
    rng = np.random.default_rng(7)
    top = np.iinfo(np.int32).max
    sentinel = np.arange(ROWS) % 3 == 0
    frame = pd.DataFrame({
        "top32": pd.array(top - rng.integers(0, 300, ROWS), dtype="UInt32"),
        # A heavily repeated value is listed among the missing values, and may lie beyond the range.
        "flagged": pd.array(np.where(sentinel, 2**32 - 1, rng.integers(0, 10**6, ROWS)), dtype="UInt32"),
        # Packed closer than float64 tells apart, below 2^63: its quantiles are a few floats.
        "top64": pd.array((2**63 - 1 - rng.integers(0, 1000, ROWS)).astype(np.uint64), dtype="UInt64"),
        "x": rng.normal(size=ROWS),
    })
    for name in ("top32", "flagged", "top64"):
        frame.loc[1::9, name] = pd.NA
    out = fit(frame).sample(300, seed=7)
    assert out.dtypes.tolist() == frame.dtypes.tolist()
    top32 = out["top32"].dropna()
    assert top32.between(frame["top32"].min(), frame["top32"].max()).all()
    flagged = out["flagged"].dropna()
    assert (flagged == 2**32 - 1).any() and (flagged[flagged != 2**32 - 1] <= top).all()
    np.testing.assert_allclose(out["top64"].dropna().to_numpy(np.float64), 2.0**63, rtol=1e-15)
    assert all(out[name].isna().any() for name in ("top32", "flagged", "top64"))
