"""Values that must come back as they went in, through a synthesizer fit and sample, on both roads:
infinities, durations with few values, columns without any present value, and metas of one kind of
frame serving the other."""
import datetime as dt
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import types as T

from vantorel3.meta import CategoricalMeta, ConstantMeta
from vantorel3.synthesizer import TableSynthesizer
from vantorel3.utils import set_random_seed

TINY = dict(batch_size=50, epochs=1, steps_per_epoch=2, verbose=0)
INF = math.inf


def fit_and_sample(frame, rows, seed=3, metas_from=None, **sample_kwargs):
    set_random_seed(seed)
    synth = TableSynthesizer.from_df(frame if metas_from is None else metas_from)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.fit(frame, **TINY)
    return synth, synth.sample(rows, seed=seed, **sample_kwargs)


def collect(sdf):
    """A Spark frame's rows as a dictionary of column lists (nulls as None, NaN as NaN)."""
    rows = sdf.collect()
    return {name: [r[name] for r in rows] for name in sdf.columns}


# ----------------------------------------------------------------------------- infinities


def with_infinities(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    x[[5, 50]] = INF
    x[7] = -INF
    x[9] = np.nan
    return pd.DataFrame({"x": x, "y": rng.normal(size=n), "k": rng.integers(0, 100, n)})


def check_infinities_kept_apart(meta, sample_x, others):
    assert all(math.isfinite(q) for q in meta.quantiles)
    gap = meta.gapprofile
    assert gap.possible_missing_values[1:] == [INF, -INF] and math.isnan(gap.possible_missing_values[0])
    assert gap.frequencies == pytest.approx([0.25, 0.5, 0.25]) and gap.proportion_missing == pytest.approx(4 / 300)
    values = np.asarray(sample_x, dtype=float)
    finite = values[np.isfinite(values)]
    assert len(finite) > 0 and finite.min() >= meta.quantiles[0] and finite.max() <= meta.quantiles[-1]
    for column in others:  # untouched by the infinities of x
        assert np.isfinite(np.asarray(column, dtype=float)).all()


def test_infinities_are_values_kept_apart_on_pandas():
    frame = with_infinities()
    synth, sample = fit_and_sample(frame, 400)
    check_infinities_kept_apart(synth.profileset["x"], sample["x"], [sample["y"], sample["k"]])
    assert set(sample["x"][~np.isfinite(sample["x"])].map(repr)) <= {"inf", "-inf", "nan"}
    # Every infinity is fed as a code of its own, its value replaced.
    batch = next(iter(synth.frameport.get_tf_dataset(synth.profileset, batch_size=300)))
    codes = batch["x_missing_values"].numpy()
    assert codes[[5, 50, 7, 9]].tolist() == [2, 2, 3, 1] and (codes != 0).sum() == 4
    assert np.isfinite(batch["x"].numpy()).all()


def test_infinities_are_values_kept_apart_on_spark(spark):
    sdf = spark.createDataFrame(with_infinities().astype({"k": "int64"}))
    synth, sample = fit_and_sample(sdf, 400, spark=spark)
    columns = collect(sample)
    check_infinities_kept_apart(synth.profileset["x"], columns["x"], [columns["y"], columns["k"]])


# ----------------------------------------------------------------------------- durations


# Whole seconds of 200 rows each, with the meta each column takes and its categories.
DURATIONS = {
    "constant": ([5] * 200, ConstantMeta, [5]),
    "two": ([5, 10] * 100, CategoricalMeta, [5, 10]),
    "hours": ([3600, 7200, 10800] * 66 + [3600, 7200], CategoricalMeta, [3600, 7200, 10800]),
}


def check_durations(profileset, seconds_of):
    for name, (_, kind, categories) in DURATIONS.items():
        meta = profileset[name]
        assert type(meta) is kind and sorted(meta.categories) == categories, name
        assert set(seconds_of(name)) <= set(categories), name


def test_durations_with_few_values_round_trip_in_seconds_on_pandas():
    frame = pd.DataFrame({name: pd.to_timedelta(seconds, unit="s") for name, (seconds, _, _) in DURATIONS.items()})
    synth, sample = fit_and_sample(frame, 300)
    assert sample.dtypes.tolist() == frame.dtypes.tolist() and sample.notna().all().all()
    check_durations(synth.profileset, lambda name: sample[name].dt.total_seconds())


def test_durations_with_few_values_round_trip_in_seconds_on_spark(spark):
    schema = T.StructType([T.StructField(name, T.DayTimeIntervalType()) for name in DURATIONS])
    rows = zip(*[[dt.timedelta(seconds=s) for s in seconds] for seconds, _, _ in DURATIONS.values()])
    synth, sample = fit_and_sample(spark.createDataFrame(list(rows), schema), 300, spark=spark)
    assert sample.schema == schema
    columns = collect(sample)
    check_durations(synth.profileset, lambda name: [d.total_seconds() for d in columns[name]])


# ----------------------------------------------------------------------------- all missing


def test_columns_without_any_present_value_come_back_all_missing_on_pandas():
    n = 200
    frame = pd.DataFrame({
        "none": [None] * n,
        "nan": [np.nan] * n,
        "nullable": pd.array([None] * n, dtype="Int64"),
        "text": pd.array([None] * n, dtype="string"),
        "stamp": pd.Series([pd.NaT] * n, dtype="datetime64[ns]"),
        "span": pd.Series([pd.NaT] * n, dtype="timedelta64[ns]"),
        "y": np.linspace(0, 1, n),
    })
    _, sample = fit_and_sample(frame, 500)
    assert sample.dtypes.tolist() == frame.dtypes.tolist()
    for name in frame.columns[:-1]:
        assert sample[name].isna().all(), name
    assert set(map(type, sample["none"])) == {type(None)}


def test_columns_without_any_present_value_come_back_all_missing_on_spark(spark):
    schema = T.StructType([T.StructField("t", T.StringType()), T.StructField("d", T.DoubleType()),
                           T.StructField("y", T.DoubleType())])
    # d is missing as NaN on a third of the rows and null on the others.
    sdf = spark.createDataFrame([(None, math.nan if i % 3 == 0 else None, float(i)) for i in range(150)], schema)
    _, sample = fit_and_sample(sdf, 500, spark=spark)
    columns = collect(sample)
    assert all(v is None for v in columns["t"])
    assert all(v is None or math.isnan(v) for v in columns["d"])


# ----------------------------------------------------------------------------- metas of the other kind of frame


def holey(n=200, seed=5):
    rng = np.random.default_rng(seed)
    gaps = {name: rng.random(n) < share for name, share in [("t", 0.2), ("i", 0.17), ("d", 0.25), ("ts", 0.1)]}
    text = [None if g else str(rng.choice(["a", "b", "c"])) for g in gaps["t"]]
    ints = [None if g else int(v) for g, v in zip(gaps["i"], rng.integers(0, 1000, n))]
    reals = [None if g else float(v) for g, v in zip(gaps["d"], rng.normal(size=n))]
    stamps = [None if g else dt.datetime(2020, 1, 1) + dt.timedelta(seconds=int(v))
              for g, v in zip(gaps["ts"], rng.integers(0, 10**7, n))]
    pdf = pd.DataFrame({"t": text, "i": pd.array(ints, dtype="Int64"),
                        "d": [np.nan if v is None else v for v in reals], "ts": pd.to_datetime(stamps)})
    schema = T.StructType([T.StructField("t", T.StringType()), T.StructField("i", T.LongType()),
                           T.StructField("d", T.DoubleType()), T.StructField("ts", T.TimestampType())])
    return pdf, list(zip(text, ints, reals, stamps)), schema


def fed_codes(synth, rows):
    batch = next(iter(synth.frameport.get_tf_dataset(synth.profileset, batch_size=rows)))
    return {name: batch[name + "_missing_values"].numpy() for name in ["t", "i", "d", "ts"]}


def test_metas_of_a_spark_frame_code_every_missing_cell_of_the_pandas_frame(spark):
    pdf, rows, schema = holey()
    synth, sample = fit_and_sample(pdf, 300, metas_from=spark.createDataFrame(rows, schema))
    for name, codes in fed_codes(synth, len(pdf)).items():
        assert ((codes != 0) == pdf[name].isna().to_numpy()).all(), name
    assert sample.dtypes.tolist() == pdf.dtypes.tolist()


def test_metas_of_a_pandas_frame_fit_and_sample_a_spark_frame(spark):
    pdf, rows, schema = holey()
    sdf = spark.createDataFrame(rows, schema)
    synth, sample = fit_and_sample(sdf, 300, metas_from=pdf, spark=spark)
    for name, codes in fed_codes(synth, len(pdf)).items():  # the fit reads the rows in its own order
        assert (codes != 0).sum() == pdf[name].isna().sum(), name
    columns = collect(sample)
    assert sample.dtypes == sdf.dtypes and len(columns["d"]) == 300
    # Missing values come back as a Spark frame holds them: nulls, and NaN in the double column.
    assert all(v is None or isinstance(v, str) for v in columns["t"])
    assert all(v is None or type(v) is float for v in columns["d"])


# ----------------------------------------------------------------------------- missing cells the metas do not list


def test_missing_cells_the_metas_do_not_list_stop_a_pandas_fit_before_training(capsys):
    rng = np.random.default_rng(0)
    n = 300
    with_infinities = rng.normal(size=n)
    with_infinities[::40] = INF
    frame = pd.DataFrame({"a": rng.normal(size=n), "d": rng.normal(size=n), "k": rng.integers(0, 3, n),
                          "t": rng.choice(["x", "y", "z"], n).astype(object),
                          "ts": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**7, n), "s"),
                          "b": with_infinities})
    synth = TableSynthesizer.from_df(frame.iloc[:200])  # no missing cells: only b lists anything, its infinity
    assert [name for name, meta in synth.profileset.items() if meta.gapprofile] == ["b"]
    assert synth.profileset["b"].gapprofile.possible_missing_values == [INF]
    deep = next(m for m in synth.learnerset.models if type(m).__name__ == "DeepTableModel")
    weights = [w.numpy().copy() for w in deep.weights]
    for name, hole, kind in [("a", np.nan, "NaN"), ("t", None, "a null value"), ("ts", pd.NaT, "NaT"),
                             ("b", np.nan, "NaN")]:
        holed = frame.copy()
        holed.loc[250:, name] = hole
        with pytest.raises(Exception, match=f"Column '{name}' holds {kind}, which its metas do not list among its "
                                            "missing values; build the metas from a table with the same kinds"):
            synth.fit(holed, **dict(TINY, verbose=1))
    assert "Training Complete." not in capsys.readouterr().out
    assert all(np.array_equal(before, w.numpy()) for before, w in zip(weights, deep.weights))
    assert not synth.is_fit
