"""Spark data interface: row processing, batches, frames rebuilt from tensors, and
agreement with the pandas data interface and across session time zones."""
import datetime as dt
import math
import pickle

import cloudpickle
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from pyspark.sql import functions as F
from pyspark.sql import types as T

from vantorel3.frameport import PandasDataInterface, SparkDataInterface
from vantorel3.meta import MetaCollection
from vantorel3.utils import aggregate_records

UTC = dt.timezone.utc
NAN = float("nan")
SCHEMA = "id long, ts timestamp, d date, iv interval day to second, s string, x double, b boolean, i int"
NAMES = ["id", "ts", "d", "iv", "s", "x", "b", "i"]


def table_rows(n=60):
    rng = np.random.default_rng(3)
    rows = []
    for k in range(n):
        rows.append((
            k,
            dt.datetime(2021, 1, 1, tzinfo=UTC) + dt.timedelta(seconds=int(rng.integers(0, 10**7)), microseconds=250000),
            dt.date(2020, 1, 1) + dt.timedelta(days=int(rng.integers(0, 1000))) if k % 9 else None,
            dt.timedelta(seconds=float(rng.integers(0, 10**6)) / 4),
            None if k % 7 == 0 else ["red", "green", "blue"][k % 3],
            NAN if k % 8 == 0 else float(rng.normal()) + 0.5,
            None if k % 5 == 0 else bool(k % 2),
            None if k % 6 == 0 else k % 4,
        ))
    return rows


@pytest.fixture(scope="module")
def table(spark):
    rows = table_rows()
    frameport = SparkDataInterface(spark.createDataFrame(rows, SCHEMA))
    return rows, frameport, MetaCollection.from_frameport(frameport)


def normalised(config):
    """A meta's configuration with category order left out."""
    if isinstance(config, dict):
        out = {k: normalised(v) for k, v in config.items() if k not in ("categories", "frequencies")}
        if "categories" in config and config.get("frequencies") is not None:
            out["shares"] = dict(zip(config["categories"], config["frequencies"]))
        elif "categories" in config:
            out["categories"] = sorted(config["categories"])
        return out
    if isinstance(config, float) and math.isnan(config):
        return "nan"
    if isinstance(config, list):
        return [normalised(v) for v in config]
    return config


def present_seconds(values):
    out = []
    for v in values:
        if v is None or (isinstance(v, float) and math.isnan(v)):
            continue
        if isinstance(v, dt.datetime):
            v = v.timestamp()
        elif isinstance(v, dt.date):
            v = (v - dt.date(1970, 1, 1)).days * 86400
        elif isinstance(v, dt.timedelta):
            v = v.total_seconds()
        out.append(v)
    return np.array(out, dtype=float)


def test_metas_agree_with_pandas(table):
    rows, frameport, metas = table
    columns = list(zip(*rows))
    frame = pd.DataFrame({
        "id": columns[0], "ts": pd.to_datetime(columns[1]).tz_localize(None), "d": pd.to_datetime(columns[2]),
        "iv": pd.to_timedelta(columns[3]), "s": columns[4], "x": columns[5], "b": columns[6], "i": columns[7],
    })
    expected = MetaCollection.from_frameport(PandasDataInterface(frame))
    assert metas.num_rows == expected.num_rows == 60
    for (name, ours), (_, theirs) in zip(metas.items(), expected.items()):
        assert type(ours) is type(theirs), name
        a, b = normalised(ours.get_config()), normalised(theirs.get_config())
        # Documented differences: Spark quantiles are approximate, at the
        # probabilities 1/n ... 1; a Spark date is a date with a unix meta
        # in whole seconds and no hour part; Spark intervals are the gaps of
        # the sorted values; Spark lists None where pandas lists NA or NaT.
        unix_a, unix_b = (a.pop("unix_meta"), b.pop("unix_meta")) if "unix_meta" in a else (a, b)
        for meta in (a, b, unix_a, unix_b):
            meta.pop("quantiles", None)
            meta.pop("intervals", None)
            if name == "d":
                meta.pop("hour_meta", None)
                meta.pop("observed_dtype", None)
            for owner in [meta] + [v for v in meta.values() if isinstance(v, dict)]:
                gap = owner.get("gapprofile")
                if gap:
                    gap["possible_missing_values"] = [
                        "missing" if v is None or (not isinstance(v, float) and pd.isna(v)) else v
                        for v in gap["possible_missing_values"]]
        assert a == b, name
        assert unix_a == unix_b, name
        unix = ours.unix_meta if name in ("ts", "d") else ours
        if hasattr(unix, "quantiles"):
            data = present_seconds(columns[NAMES.index(name)])
            probabilities = [k / 100 for k in range(1, 101)]
            assert unix.quantiles == pytest.approx(np.quantile(data, probabilities, method="inverted_cdf").tolist()), name
    assert metas["id"].intervals == [1] and metas["id"].min_value == 0
    assert metas["iv"].min_value == int(min(present_seconds(columns[3])))  # seconds, kept whole as for pandas


def test_one_pass_of_batches(table):
    rows, frameport, metas = table
    signature = frameport._get_tf_signature(metas, 16)
    reference = {r["id"]: SparkDataInterface.process_data_row(r.asDict(), schema=frameport._schema, profileset=metas)
                 for r in frameport._df.toLocalIterator()}
    batches = list(frameport._generate_data(metas, 16))
    assert len(batches) == 3
    ids = []
    for batch in batches:
        assert list(batch) == list(signature)
        for name, values in batch.items():
            assert values.dtype == signature[name].dtype.as_numpy_dtype or signature[name].dtype == tf.string
        expected = aggregate_records([reference[k] for k in batch["id"].tolist()])
        assert {k: v.tolist() for k, v in batch.items()} == expected
        ids += batch["id"].tolist()
    assert len(set(ids)) == 48
    seen = 0
    for element in frameport.get_tf_dataset(metas, 16):
        assert {k: (v.dtype, v.shape) for k, v in element.items()} == {k: (s.dtype, s.shape) for k, s in signature.items()}
        seen += 1
    assert seen == 3
    assert metas["s"].gapprofile.name in signature and signature[metas["s"].gapprofile.name].dtype == tf.int32


def test_batches_rebuild_the_table(spark, table):
    rows, frameport, metas = table
    batch = next(iter(frameport.get_tf_dataset(metas, 20)))
    rebuilt = frameport.from_tensors(dict(batch), profileset=metas, spark=spark)
    assert rebuilt.schema == spark.createDataFrame([], SCHEMA).schema
    by_id = {r[0]: r for r in rows}
    got = rebuilt.collect()
    assert len(got) == 20
    for row in got:
        original = by_id[row["id"]]
        for k, (value, before) in enumerate(zip(row, original)):
            if isinstance(before, float) and math.isnan(before):
                assert math.isnan(value)
            elif isinstance(before, dt.datetime):
                assert value.timestamp() == before.timestamp()
            else:
                assert value == before, (k, row)


@pytest.mark.parametrize(
    "value, possible, schema_type, expected",
    [
        (NAN, [NAN, None], T.DoubleType(), (0.0, 1)),
        (None, [NAN, None], T.DoubleType(), (0.0, 2)),
        (2.5, [NAN, None], T.DoubleType(), (2.5, 0)),
        (None, [None], T.DoubleType(), (0.0, 1)),
        (None, [None], T.StringType(), ("\ufffd", 1)),
        (None, [None], T.BooleanType(), (False, 1)),
        (None, [None], T.LongType(), (0, 1)),
        (None, [None], T.IntegerType(), (0, 1)),
    ],
)
def test_process_data_row_codes(value, possible, schema_type, expected):
    metas = metas_with_gap("v", possible)
    row = SparkDataInterface.process_data_row({"v": value}, schema={"v": schema_type}, profileset=metas)
    assert list(row) == ["v", "v_missing_values"]
    assert (row["v"], row["v_missing_values"]) == expected and type(row["v"]) is type(expected[0])


class _Gap:
    def __init__(self, name, possible):
        self.name, self.possible_missing_values = name, possible


class _Meta:
    def __init__(self, gap=None):
        self.gapprofile = gap


def metas_with_gap(col, possible):
    return {col: _Meta(_Gap(f"{col}_missing_values", possible))}


def test_process_data_row_order_and_errors():
    metas = {"a": _Meta(), "b": _Meta(_Gap("b_missing_values", [None])), "c": _Meta()}
    schema = {"a": T.DoubleType(), "b": T.DoubleType(), "c": T.StringType()}
    row = SparkDataInterface.process_data_row({"a": 1.0, "b": None, "c": "x"}, schema=schema, profileset=metas)
    assert list(row.items()) == [("a", 1.0), ("b", 0.0), ("b_missing_values", 1), ("c", "x")]
    with pytest.raises(KeyError, match="z"):
        SparkDataInterface.process_data_row({"z": 1}, schema=schema, profileset=metas)
    # A NaN where the metas list only None is missing all the same: it takes
    # the code of the listed marker.
    assert SparkDataInterface.process_data_row({"b": NAN}, schema=schema, profileset=metas) == {
        "b": 0.0, "b_missing_values": 1}
    with pytest.raises(ValueError, match="^Column 'a' holds NaN, which its metas do not list"):
        SparkDataInterface.process_data_row({"a": NAN}, schema=schema, profileset=metas)
    with pytest.raises(TypeError, match="schema"):
        SparkDataInterface.process_data_row({}, schema=list(schema.items()), profileset=metas)


@pytest.fixture(scope="module")
def ten(spark):
    frameport = SparkDataInterface(spark.createDataFrame([(k, None if k % 3 else float(k)) for k in range(10)], "k long, v double"))
    return frameport, MetaCollection.from_frameport(frameport)


def test_batch_sizes(ten):
    frameport, metas = ten
    assert [len(b["k"]) for b in frameport._generate_data(metas, 4)] == [4, 4]
    assert [sorted(b["k"].tolist()) for b in frameport._generate_data(metas, 10)] == [list(range(10))]
    assert list(frameport._generate_data(metas, 0)) == []
    abandoned = frameport._generate_data(metas, 2)
    next(abandoned)
    del abandoned  # a pass left early leaves the frame to the next one
    assert len(list(frameport._generate_data(metas, 5))) == 2
    with pytest.raises(ValueError, match=r"^Batch size 11 is larger than the number of rows in the dataset \(10\).$"):
        next(frameport._generate_data(metas, 11))
    for bad in (True, 4.0):
        with pytest.raises(TypeError, match="batch_size"):
            frameport._generate_data(metas, bad)


def test_sizes_beyond_64_bits(ten):
    frameport, metas = ten
    message = r"Batch size 100000000000000000000 is larger than the number of rows in the dataset \(10\)."
    with pytest.raises(ValueError, match=f"^{message}$"):
        next(frameport._generate_data(metas, 10**20))
    with pytest.raises(Exception, match=message):
        list(frameport.get_tf_dataset(metas, 10**20))
    assert list(frameport._generate_data(metas, -(10**20))) == []
    with pytest.raises(MemoryError):  # 10**20 probabilities, one per quantile
        frameport.get_quantiles(("k",), 10**20)
    with pytest.raises(ValueError, match="must be greater than 0"):
        frameport.get_quantiles(("k",), -(10**20))


def test_unlisted_missing_values_stop_the_batches(spark, ten):
    frameport, metas = ten  # v lists None only
    other = SparkDataInterface(spark.createDataFrame([(k, NAN if k == 7 else 1.0) for k in range(10)], "k long, v double"))
    plain = MetaCollection.from_frameport(SparkDataInterface(spark.createDataFrame([(1, 1.0), (2, 2.0)], "k long, v double")))
    with pytest.raises(ValueError, match="^Column 'v' holds NaN, which its metas do not list among its missing values"):
        list(other._generate_data(plain, 5))
    with pytest.raises(ValueError, match="^Column 'v' holds a null value"):
        list(frameport._generate_data(plain, 5))


def test_batches_code_listed_floats_as_the_row_processing_does(spark):
    rows = [(k, v) for k, v in enumerate([1.0, math.inf, -math.inf, None, NAN, 2.0, math.inf, -0.0])]
    frameport = SparkDataInterface(spark.createDataFrame(rows, "k long, v double"))
    metas = MetaCollection.from_frameport(frameport)
    assert metas["v"].gapprofile.possible_missing_values[1:] == [None, math.inf, -math.inf]
    (batch,) = frameport._generate_data(metas, 8)
    coded = [SparkDataInterface.process_data_row({"k": k, "v": v}, schema=frameport._schema, profileset=metas)
             for k, v in rows]
    by_row = {k: (v, c) for k, v, c in zip(batch["k"].tolist(), batch["v"].tolist(), batch["v_missing_values"].tolist())}
    assert by_row == {p["k"]: (p["v"], p["v_missing_values"]) for p in coded}
    assert [by_row[k][1] for k in range(8)] == [0, 3, 4, 2, 1, 0, 3, 0]


def test_row_processing_travels_to_spark_tasks(spark, ten):
    frameport, metas = ten
    process = pickle.loads(cloudpickle.dumps(SparkDataInterface.process_data_row))
    assert process is SparkDataInterface.process_data_row
    schema = frameport._schema
    processed = frameport._df.rdd.map(lambda r: process(r.asDict(), schema=schema, profileset=metas)).collect()
    assert sorted(p["v_missing_values"] for p in processed) == [0] * 4 + [1] * 6
    batches = frameport._df.rdd.mapPartitions(
        lambda rows: SparkDataInterface._batches_from_rows(rows, schema=schema, profileset=metas, batch_size=1)
    ).collect()
    assert sorted(b["k"][0] for b in batches) == list(range(10))
    keep = frameport._type_to_missing_value_filter_map[T.DoubleType()]
    test = pickle.loads(cloudpickle.dumps(keep.func))
    assert [test(v) for v in (None, NAN, 2.0)] == [False, False, True]
    assert sorted(r["k"] for r in frameport._df.where(keep(F.col("v"))).collect()) == [0, 3, 6, 9]


@pytest.fixture(scope="module")
def rebuild(spark):
    rows = [(1.5, "é", 3, dt.datetime(2020, 1, 1, tzinfo=UTC), dt.date(2020, 1, 1), dt.timedelta(days=1), 2),
            (NAN, None, 4, dt.datetime(2020, 1, 2, tzinfo=UTC), dt.date(2020, 1, 2), dt.timedelta(days=2), 3),
            (None, "a", 5, dt.datetime(2020, 1, 3, tzinfo=UTC), dt.date(2020, 1, 3), dt.timedelta(days=3), 4)]
    df = spark.createDataFrame(rows, "`x y` double, s string, n long, t timestamp, d date, iv interval day to second, m int")
    frameport = SparkDataInterface(df)
    return frameport, MetaCollection.from_frameport(frameport)


def tensors_for(**columns):
    return {name: tf.constant(values) for name, values in columns.items()}


def test_from_tensors(spark, rebuild):
    frameport, metas = rebuild
    assert metas["x_y"].gapprofile.possible_missing_values[1:] == [None]
    tensors = tensors_for(
        x_y=[1.5, 0.0, 0.0], x_y_missing_values=[0, 1, 2], s=[b"\xc3\xa9", b"\xef\xbf\xbd", b"a"],
        s_missing_values=[0, 1, 0], n=[3.7, -3.7, np.nan], t=[1.5, 0.0, -0.25], d=[86400, 0, -86400],
        iv=np.array([90061.000001, -129600.0, 0.0]), m=np.array([2.5, 3.5, -1e9], dtype=np.float64),
    )
    out = frameport.from_tensors(tensors, profileset=metas, spark=spark, ignored=1)
    assert out.columns == ["x y", "s", "n", "t", "d", "iv", "m"]
    assert [(f.name, f.dataType) for f in out.schema] == [
        ("x y" if f.name == "x_y" else f.name, f.dataType) for f in frameport._df_raw.schema]
    got = out.select(
        "`x y`", "s", "n", F.unix_micros("t").alias("t"), "d", "iv", "m").collect()
    assert got[0]["x y"] == 1.5 and math.isnan(got[1]["x y"]) and got[2]["x y"] is None
    assert [r["s"] for r in got] == ["é", None, "a"]
    assert [r["n"] for r in got] == [4, -4, None]
    assert [r["t"] for r in got] == [1500000, 0, -250000]
    assert [r["d"] for r in got] == [dt.date(1970, 1, 2), dt.date(1970, 1, 1), dt.date(1969, 12, 31)]
    assert [r["iv"] for r in got] == [dt.timedelta(days=1, hours=1, minutes=1, seconds=1, microseconds=1),
                                      dt.timedelta(days=-1.5), dt.timedelta(0)]
    assert [r["m"] for r in got] == [2, 4, -1000000000]


def test_from_tensors_refusals(spark, rebuild):
    frameport, metas = rebuild
    with pytest.raises(TypeError, match="tensors"):
        frameport.from_tensors([], metas)
    with pytest.raises(ValueError, match="^SparkSession required to create a PySpark Dataframe."):
        frameport.from_tensors({}, metas)
    with pytest.raises(KeyError):
        frameport.from_tensors({}, metas, spark)
    with pytest.raises(ValueError, match="^Column 'm': the generated value 30000000000.0 does not fit a 32-bit integer.$"):
        frameport.from_tensors(
            tensors_for(x_y=[1.0], x_y_missing_values=[0], s=[b"a"], s_missing_values=[0], n=[1], t=[0.0],
                        d=[0], iv=[0.0], m=np.array([3e10])), metas, spark=spark)


def test_session_time_zone_changes_nothing(spark, table):
    rows, utc_frameport, utc_metas = table
    tensors = next(iter(utc_frameport.get_tf_dataset(utc_metas, 20)))
    utc_out = utc_frameport.from_tensors(dict(tensors), utc_metas, spark=spark)
    utc_values = utc_out.select("id", F.unix_micros("ts"), "d", "iv").orderBy("id").collect()
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", "America/New_York")
    try:
        frameport = SparkDataInterface(spark.createDataFrame(rows, SCHEMA))
        metas = MetaCollection.from_frameport(frameport)
        assert [normalised(m.get_config()) for _, m in metas.items()] == [
            normalised(m.get_config()) for _, m in utc_metas.items()]
        out = frameport.from_tensors(dict(tensors), metas, spark=spark)
        assert out.select("id", F.unix_micros("ts"), "d", "iv").orderBy("id").collect() == utc_values
    finally:
        spark.conf.set("spark.sql.session.timeZone", before)
