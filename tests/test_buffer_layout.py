"""Results never depend on how a column's buffer lies in memory: reversed, strided,
Fortran-ordered and row-major 2-D-backed frames give what their contiguous twins give."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3.frameport import PandasDataInterface, SparkDataInterface
from vantorel3.mask import MaskCollection
from vantorel3.meta import MetaCollection
from vantorel3.synthesizer import TableSynthesizer
from vantorel3.utils import detect_problematic_columns, handle_column_mismatch, pandas_intogrid_df

LAYOUTS = ["reversed", "strided"]


def relaid(column, how):
    """The same values in a buffer of another layout (a view, never a copy)."""
    if how == "reversed":
        view = column[::-1].copy()[::-1]
    else:
        view = column.repeat(2)[::2]
    view.index = column.index
    return view


def relaid_frame(frame, how):
    out = pd.DataFrame({name: relaid(frame[name], how) for name in frame}, copy=False)
    for name in frame:  # the views survive the frame's construction
        values = out[name].array
        buffer = getattr(values, "_data", getattr(values, "_ndarray", getattr(values, "codes", None)))
        assert buffer is None or not buffer.flags.c_contiguous, name
    return out


def every_kind(n=24):
    rng = np.random.default_rng(5)
    holes = rng.random(n) < 0.25
    day = pd.Timestamp("2021-03-01") + pd.to_timedelta(rng.integers(0, 90, n), unit="D")
    return pd.DataFrame({
        "number": np.where(holes, np.nan, rng.normal(size=n)),
        "nullable_int": pd.array(np.where(holes, None, rng.integers(0, 9, n)), dtype="Int64"),
        "nullable_float": pd.array(np.where(holes, None, rng.random(n)), dtype="Float64"),
        "flag": pd.array(np.where(holes, None, rng.random(n) < 0.5), dtype="boolean"),
        "text": pd.Series(np.where(holes, None, rng.choice(["a", "b", "c"], n)), dtype=object),
        "string": pd.Series(np.where(holes, None, rng.choice(["x", "y"], n)), dtype="string"),
        "category": pd.Categorical(np.where(holes, None, rng.choice(["lo", "hi"], n))),
        "when": pd.Series(day).mask(holes),
        "when_zoned": pd.Series(day.tz_localize("Europe/Berlin")).mask(holes),
        "duration": pd.Series(pd.to_timedelta(rng.integers(1, 99, n), unit="s")).mask(holes),
        "count": rng.integers(0, 5, n),
        "share": rng.random(n).astype("float32"),
    })


def config(metas):
    return repr(metas.get_config())  # NaN and NaT compare equal by their text


def batches(frameport, profileset, n):
    return [{k: v.numpy() for k, v in b.items()} for b in frameport.get_tf_dataset(profileset, n)]


@pytest.mark.parametrize("how", LAYOUTS)
def test_statistics_and_training_batches_of_a_pandas_frame(how):
    frame = every_kind()
    view = relaid_frame(frame, how)
    metas = MetaCollection.from_frameport(PandasDataInterface(frame))
    assert config(MetaCollection.from_frameport(PandasDataInterface(view))) == config(metas)
    expected = batches(PandasDataInterface(frame), metas, len(frame))
    got = batches(PandasDataInterface(view), metas, len(frame))
    for name, values in expected[0].items():
        np.testing.assert_array_equal(got[0][name], values, err_msg=name)


@pytest.mark.parametrize("order", ["C", "F"])
def test_a_synthesizer_fits_and_samples_a_frame_backed_by_one_2d_array(order):
    rng = np.random.default_rng(2)
    rows = np.column_stack([rng.normal(size=60), rng.integers(0, 3, 60).astype(float), rng.random(60)])
    rows[::7, 0] = np.nan
    frame = pd.DataFrame(np.array(rows, order=order), columns=["x", "k", "u"])
    twin = pd.DataFrame({name: frame[name].to_numpy().copy() for name in frame})
    assert (order == "C") != frame["x"].to_numpy().flags.c_contiguous
    synth = TableSynthesizer.from_df(frame)
    assert config(synth.profileset) == config(TableSynthesizer.from_df(twin).profileset)
    sample = synth.fit(frame, batch_size=20, epochs=1, steps_per_epoch=2, verbose=0).sample(30, seed=1)
    assert list(sample.columns) == ["x", "k", "u"] and len(sample) == 30 and sample["x"].isna().any()


def object_rows():
    return np.array([[1, "a", None, 1.5], [2, None, "x", np.nan], [3, "c", "y", 2.5], [4, "d", None, 3.5]],
                    dtype=object)


@pytest.mark.parametrize("make", [
    lambda rows: pd.DataFrame(rows),                          # row-major: every column strided
    lambda rows: pd.DataFrame(rows[::-1]).iloc[::-1],         # a reversed view of a reversed block
    lambda rows: pd.DataFrame(np.asfortranarray(rows)),
    lambda rows: pd.DataFrame(np.repeat(rows, 2, axis=0)[::2]),
], ids=["row-major", "reversed", "fortran", "strided"])
def test_the_conversion_reads_each_column_as_it_is(spark, make):
    frame = make(object_rows())
    frame.index, frame.columns = range(len(frame)), ["n", "s", "t", "f"]  # in place: the columns stay views
    twin = pd.DataFrame({k: list(frame[k]) for k in frame}, dtype=object)
    assert detect_problematic_columns(frame) == detect_problematic_columns(twin) == ["s", "t"]
    changed = frame.copy(deep=False)
    assert handle_column_mismatch(changed, "s")["s"].tolist() == ["a", None, "c", "d"]
    rows = pandas_intogrid_df(frame, spark).collect()
    assert [r["s"] for r in rows] == ["a", None, "c", "d"] and [r["t"] for r in rows] == [None, "x", "y", None]


@pytest.mark.parametrize("how", LAYOUTS)
def test_spark_rows_from_strided_tensors(spark, how):
    schema = "n long, i int, f double, s string"
    di = SparkDataInterface(spark.createDataFrame([(1, 1, 0.5, "a")], schema), auto_repartition=False)
    metas = MetaCollection.from_frameport(di)
    tensors = {
        "n": relaid(pd.Series([1.0, 2.0, 3.0]), how).to_numpy(),
        "i": relaid(pd.Series([4.2, 5.0, -6.0]), how).to_numpy(),
        "f": relaid(pd.Series([0.5, 1.5, 2.5]), how).to_numpy(),
        "s": relaid(pd.Series([b"x", b"y", b"z"], dtype=object), how).to_numpy(),
    }
    assert not tensors["n"].flags.c_contiguous
    rows = di.from_tensors(tensors, metas, spark=spark).collect()
    assert [tuple(r) for r in rows] == [(1, 4, 0.5, "x"), (2, 5, 1.5, "y"), (3, -6, 2.5, "z")]


@pytest.mark.parametrize("how", LAYOUTS)
def test_pandas_rows_from_strided_tensors(how):
    frame = pd.DataFrame({"n": [1, 2, 3], "s": ["a", "b", "c"]})
    di = PandasDataInterface(frame)
    metas = MetaCollection.from_frameport(di)
    tensors = {"n": relaid(pd.Series([3, 1, 2]), how).to_numpy(),
               "s": relaid(pd.Series([b"c", b"a", b"b"], dtype=object), how).to_numpy()}
    out = di.from_tensors(tensors, metas)
    assert out["n"].tolist() == [3, 1, 2] and out["s"].tolist() == ["c", "a", "b"]


@pytest.mark.parametrize("how", LAYOUTS)
def test_masks_over_pandas_frames(how):
    frame = pd.DataFrame({
        "who": ["ann", "bob", None, "ann", "cy"],
        "num": [1, 22, 333, 4, 55],
        "amount": [12.5, 80.0, np.nan, 49.0, 3.0],
        "day": pd.to_datetime(["2024-01-10", "2024-01-20", None, "2024-02-01", "2024-03-01"]),
        "stamp": pd.to_datetime(["2024-02-29 10:00", None, "2024-03-01 23:59", "2023-01-01 00:00", "2024-05-05 05:05"]),
        "card": ["4111111111111111", "5500000000000004", None, "4000", "12"],
    })
    collection = MaskCollection.from_config([
        {"type": "FormatPreservingHashingMask", "columns": ["who"], "kwargs": {"salt": "s" * 32}},
        {"type": "CryptographicHashingMask", "columns": ["num"], "kwargs": {"seed": "k" * 32}},
        {"type": "BucketingMask", "columns": ["amount"], "kwargs": {"lower_bound": 0, "upper_bound": 60, "bucket_size": 20}},
        {"type": "DateShiftMask", "columns": ["day"], "kwargs": {"maintain_diff": True, "entity_col": "num", "seed": 4}},
        {"type": "TimeExtractionMask", "columns": ["stamp"], "kwargs": {"time_part": "HOUR_OF_DAY"}},
        {"type": "RedactionMask", "columns": ["card"], "kwargs": {"replacement_value": "*", "portion": 0.5}},
    ])
    pd.testing.assert_frame_equal(collection.transform(relaid_frame(frame, how)), collection.transform(frame))


def test_forward_transformers_read_strided_arrays():
    frame = every_kind()[["number", "count", "category", "when"]].dropna().reset_index(drop=True)
    synth = TableSynthesizer.from_df(frame)
    (batch,) = batches(PandasDataInterface(frame), synth.profileset, len(frame))
    expected = synth.encoderset(batch)
    got = synth.encoderset({name: np.repeat(values, 2)[::2] for name, values in batch.items()})
    for name, value in expected.items():
        np.testing.assert_array_equal(got[name].numpy(), value.numpy(), err_msg=name)
