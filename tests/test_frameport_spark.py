"""Spark data interface: type tables, construction, pre-processing and statistics."""
import datetime as dt
import math

import numpy as np
import pytest
import tensorflow as tf
from pyspark.sql import functions as F
from pyspark.sql import types as T

from vantorel3.fieldkind import ColumnType
from vantorel3.frameport import SparkDataInterface

UTC = dt.timezone.utc
NAN = float("nan")


def frame(spark, rows, schema):
    return spark.createDataFrame(rows, schema)


@pytest.fixture(scope="module")
def mixed(spark):
    """Doubles with NaN and nulls, texts, booleans, longs, dates, timestamps, intervals."""
    rows = [
        (1.0, "a", True, 10, dt.date(1970, 1, 2), dt.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC),
         dt.timedelta(days=1, hours=2, minutes=3, seconds=4, microseconds=567891)),
        (1.0, "b", False, 30, None, None, dt.timedelta(seconds=-1.5)),
        (2.0, "a", None, 20, dt.date(1970, 1, 5), dt.datetime(1970, 1, 2, tzinfo=UTC), None),
        (NAN, None, True, None, dt.date(1970, 1, 3), dt.datetime(1970, 1, 3, tzinfo=UTC), dt.timedelta(0)),
        (None, "nan", True, 40, dt.date(1970, 1, 4), dt.datetime(1970, 1, 4, tzinfo=UTC), dt.timedelta(seconds=3)),
    ]
    schema = "x double, s string, b boolean, n long, d date, ts timestamp, iv interval day to second"
    return SparkDataInterface(frame(spark, rows, schema))


def test_type_tables():
    nan_none = [T.FloatType(), T.DoubleType()]
    for key, possible in SparkDataInterface._missing_values_type_map.items():
        if key in nan_none:
            assert math.isnan(possible[0]) and possible[1:] == [None]
        else:
            assert possible == [None]
    order = list(SparkDataInterface._missing_values_type_map)
    assert order.index(T.DayTimeIntervalType()) == order.index(T.BooleanType()) + 1
    rep = SparkDataInterface._missing_value_type_replacement
    assert rep[T.DateType()] == 0.0 and type(rep[T.LongType()]) is int
    assert rep[T.StringType()] == "\ufffd"
    assert SparkDataInterface._type_map_tf[T.DateType()] == tf.int64
    assert SparkDataInterface._type_map_np[T.StringType()] is np.bytes_
    assert T.DayTimeIntervalType() not in SparkDataInterface._type_map_tf
    assert SparkDataInterface._fieldkind_map[T.TimestampNTZType()] == ColumnType.DATETIME
    assert T.DayTimeIntervalType(1, 3) not in SparkDataInterface._fieldkind_map


@pytest.mark.parametrize(
    "value, listed, expected",
    [(None, [NAN, None], False), (NAN, [NAN, None], False), (NAN, [None], True), (2.5, [NAN, None], True),
     ("nan", [None], True), (None, [NAN], True)],
)
def test_not_in_missing_values(value, listed, expected):
    assert SparkDataInterface._not_in_missing_values(value, listed) is expected


def test_not_in_missing_values_wants_a_list():
    with pytest.raises(TypeError, match="missing_values"):
        SparkDataInterface._not_in_missing_values(None, (None,))


def test_construction(spark, mixed):
    assert mixed._quantile_error == 0.1
    assert mixed._df_raw.rdd.getNumPartitions() == spark.sparkContext.defaultParallelism * 5
    assert mixed.num_rows == 5
    assert mixed.columns == ["x", "s", "b", "n", "d", "ts", "iv"]
    assert mixed._schema_raw["d"] == T.DateType() and mixed._schema["d"] == T.LongType()
    assert mixed._schema["ts"] == T.DoubleType() and mixed._schema["iv"] == T.DoubleType()
    assert mixed.missing_values_column_map["ts"][1:] == [None] and math.isnan(mixed.missing_values_column_map["ts"][0])
    assert mixed.missing_values_column_map["d"] == [None]
    assert set(mixed._type_to_missing_value_filter_map) == set(SparkDataInterface._missing_values_type_map)
    assert [mixed.get_column_dtype(c) for c in ("d", "ts", "iv", "n")] == [
        ColumnType.DATE, ColumnType.DATETIME, ColumnType.LONG, ColumnType.LONG]
    with pytest.raises(TypeError, match="col"):
        mixed.get_column_dtype(None)
    with pytest.raises(KeyError, match="Cannot fetch dtype for columns that are not in the dataset."):
        mixed.get_column_dtype("nope")


def test_names_and_partitioning(spark):
    df = frame(spark, [(1, 2, 3)], "`a b` long, ` Age (years)` long, c long")
    di = SparkDataInterface(df, auto_repartition=False)
    assert di.column_name_mapping == {"a_b": "a b", "A_Age_years_": " Age (years)", "c": "c"}
    assert di.columns == ["a_b", "A_Age_years_", "c"] and di.raw_dataframe.columns == di.columns
    assert di._df.rdd.getNumPartitions() == df.rdd.getNumPartitions()
    with pytest.raises(KeyError, match="Cannot fetch dtype"):
        di.get_column_dtype("a b")
    assert SparkDataInterface(frame(spark, [(1,)], "`a``b` long")).columns == ["a_b"]


@pytest.mark.parametrize(
    "schema, rows, error, text",
    [
        ("x long, x long", [(1, 2)], ValueError, "Column label 'x' occurs more than once"),
        ("a long", [], ValueError, "The PySpark DataFrame is empty. Cannot create SparkDataInterface."),
        ("a short, b byte", [(1, 2)], KeyError, "Unknown dtype 'ShortType\\(\\)'; dtype not supported."),
        ("t timestamp_ntz", [(dt.datetime(2020, 1, 1),)], NotImplementedError,
         "Column t - Conversion from DoubleType\\(\\) to TimestampNTZType\\(\\) not yet supported"),
    ],
)
def test_refused_frames(spark, schema, rows, error, text):
    with pytest.raises(error, match=text):
        SparkDataInterface(frame(spark, rows, schema))


def test_quantile_error(spark):
    df = frame(spark, [(1,)], "a long")
    for bad, shown in ((1, "1.0"), (0, "0.0"), (-0.5, "-0.5"), (2, "2.0")):
        with pytest.raises(ValueError, match=f"^`quantile_error` must obey 0 < x < 1. Provided: {shown}$"):
            SparkDataInterface(df, quantile_error=bad)
    with pytest.raises(TypeError):
        SparkDataInterface(df, quantile_error="0.5")
    assert SparkDataInterface(df, quantile_error=0.999)._quantile_error == 0.999


def test_interval_of_other_fields(spark):
    df = spark.sql("SELECT INTERVAL '01:30:00.5' HOUR TO SECOND AS h")
    di = SparkDataInterface(df)
    assert di._df.collect()[0][0] == 5400.5
    with pytest.raises(ValueError, match="as internal mapping for this dataType is not supported."):
        di.get_column_dtype("h")


def test_preprocessing(mixed):
    rows = mixed._df.orderBy(F.col("n").asc_nulls_last()).collect()
    assert [r["d"] for r in rows] == [86400, 345600, None, 259200, 172800]
    assert rows[0]["ts"] == 1.5 and rows[2]["ts"] is None
    assert [r["iv"] for r in rows] == [pytest.approx(93784.567891, abs=1e-9), None, -1.5, 3.0, 0.0]


def test_preprocessing_names_and_assertions(spark):
    df = frame(spark, [(dt.date(1970, 1, 2), dt.timedelta(seconds=2))], "`a.b` date, `c-d` interval day to second")
    di = SparkDataInterface(df)
    assert di._df.collect()[0] == (86400, 2.0)
    with pytest.raises(AssertionError, match="^Cannot run datetime preprocessing on column c-d of type DayTimeInterval"):
        SparkDataInterface._preprocess_datetime_column(di._df_raw, "c-d", T.DateType())
    with pytest.raises(AssertionError, match="as this is not a timedelta column.$"):
        SparkDataInterface._preprocess_timedelta_column(di._df_raw, "a.b")


def test_missing_value_statistics(spark, mixed):
    assert mixed.get_missing_value_count("x") == 2
    assert math.isnan(mixed.get_unique_missing_values("x")[0]) and mixed.get_unique_missing_values("x")[1:] == [None]
    assert mixed.get_missing_value_frequencies("x") == [0.5, 0.5]
    assert mixed.get_missing_value_count("s") == 1  # the text "nan" is a value
    assert mixed.get_missing_value_count("n") == 1 and mixed.get_missing_value_count("ts") == 1
    with pytest.raises(KeyError, match="Cannot fetch unique missing values for columns that are not in the dataset."):
        mixed.get_unique_missing_values("nope")
    df = frame(spark, [(float(k) if k < 5 else (NAN if k < 8 else None), k) for k in range(10)], "`x.y` double, k long")
    di = SparkDataInterface(df)
    assert di.get_missing_value_count("x.y") == 5
    assert di.get_missing_value_frequencies("x.y") == [0.6, 0.4]
    assert di._missing_value_count_map["k"] == {None: 0}
    with pytest.raises(KeyError, match="k"):
        di.get_unique_missing_values("k")
    with pytest.raises(KeyError, match="Cannot fetch nan count for columns that are not in the dataset."):
        di.get_missing_value_count("zz")


def test_only_nulls_of_a_double(spark):
    di = SparkDataInterface(frame(spark, [(1.0,), (None,), (None,)], "x double"))
    assert di.get_unique_missing_values("x") == [None]
    assert di.get_missing_value_frequencies("x") == [1.0]
    shares = di._missing_value_frequency_map["x"]
    assert [v for v in shares.values()] == [0.0, 1.0]


def test_infinities_are_listed_apart_from_the_numbers_of_a_float_column(spark):
    rows = [(1.0,), (math.inf,), (2.0,), (-math.inf,), (None,), (NAN,), (3.0,), (math.inf,)]
    di = SparkDataInterface(frame(spark, rows, "x double"))
    assert di.get_missing_value_count("x") == 5
    assert di.get_unique_missing_values("x")[1:] == [None, math.inf, -math.inf]
    assert di.get_missing_value_frequencies("x") == [0.2, 0.2, 0.4, 0.2]
    assert (di.get_min_value("x"), di.get_max_value("x"), di.get_nunique("x")) == (1.0, 3.0, 3)
    assert sorted(di.get_categories("x")) == [1.0, 2.0, 3.0]
    assert di.get_quantiles(("x",), 3)["x"] == [1.0, 2.0, 3.0]


def test_category_statistics(spark, mixed):
    assert dict(zip(mixed.get_categories("s"), mixed.get_frequencies("s"))) == {"a": 0.5, "b": 0.25, "nan": 0.25}
    assert dict(zip(mixed.get_categories("x"), mixed.get_frequencies("x"))) == {1.0: 2 / 3, 2.0: 1 / 3}
    assert mixed.get_nunique("x") == 2 and mixed.get_nunique("s") == 3 and mixed.get_nunique("n") == 4
    assert dict(zip(mixed.get_categories("b"), mixed.get_frequencies("b"))) == {True: 0.75, False: 0.25}
    empty = SparkDataInterface(frame(spark, [(None, 1), (None, 2)], "a long, k long"))
    assert empty.get_categories("a") == [] and empty.get_nunique("a") == 0
    with pytest.raises(ValueError, match="^Cannot get frequencies for column 'a' which only contains missing values.$"):
        empty.get_frequencies("a")
    for method, text in (("get_categories", "categories"), ("get_frequencies", "frequencies"), ("get_nunique", "nunique")):
        with pytest.raises(KeyError, match=f"Cannot fetch {text} for columns that are not in the dataset."):
            getattr(mixed, method)("nope")


def test_memoised_statistics(mixed):
    assert mixed.get_categories("s") is mixed.get_categories("s")
    assert mixed.get_categories("s") is not mixed.get_categories(col="s")
    assert mixed.get_quantiles(("x",), 2) is mixed.get_quantiles(("x",), 2)


def test_quantiles(spark, mixed):
    with pytest.raises(ValueError, match="^`num_quantiles` must be greater than 0. Provided: 0$"):
        mixed.get_quantiles(("x",), 0)
    with pytest.raises(TypeError):
        mixed.get_quantiles(("x",), True)
    with pytest.raises(TypeError):
        mixed.get_quantiles(["x"], 3)
    assert mixed.get_quantiles(("n", "x"), 1) == {"n": [40], "x": [2.0]}
    di = SparkDataInterface(frame(spark, [(float(k),) for k in range(1, 9)], "v double"))
    assert di.get_quantiles(("v",), 4) == {"v": [2.0, 4.0, 6.0, 8.0]}
    assert mixed.get_quantiles(("d", "ts"), 2) == {"d": [172800.0, 345600.0], "ts": [86400.0, 259200.0]}
    with pytest.raises(ValueError, match="^Cannot calculate quantiles for column 's' which has type string.\n"
                                         "Cannot calculate quantiles for column 'b' which has type boolean.$"):
        mixed.get_quantiles(("s", "b"), 3)
    nulls = SparkDataInterface(frame(spark, [("a", None), ("b", None)], "s string, z double"))
    with pytest.raises(ValueError, match="^Cannot calculate quantiles for column 'z' which contains no numerical values.$"):
        nulls.get_quantiles(("s", "z"), 3)
    with pytest.raises(KeyError, match="Cannot fetch quantiles for columns that are not in the dataset."):
        mixed.get_quantiles(("nope",), 3)


def test_min_max(spark, mixed):
    di = SparkDataInterface(frame(spark, [(1.0,), (NAN,), (3.0,), (None,)], "v double"))
    assert di.get_max_value("v") == 3.0 and di.get_min_value("v") == 1.0
    assert mixed.get_min_value("d") == 86400 and type(mixed.get_min_value("d")) is int
    with pytest.raises(ValueError, match="^Cannot calculate min for column 's' which has type string.$"):
        mixed.get_min_value("s")
    with pytest.raises(KeyError, match="Cannot get max value for columns that are not in the dataset."):
        mixed.get_max_value("nope")


@pytest.mark.parametrize(
    "values, schema, expected",
    [
        ([10, 30, 20], "long", [10]),
        ([1, 2, 4], "long", [1, 2]),
        ([5, 5, 6], "int", [0, 1]),
        ([7], "long", []),
        ([3, 3], "long", [0]),
        ([0, 3, 9, 6], "long", [3]),
        ([1.0, None, 4.0, NAN], "double", [3.0]),
    ],
)
def test_unique_diff(spark, values, schema, expected):
    di = SparkDataInterface(frame(spark, [(v,) for v in values], f"v {schema}"))
    assert sorted(di.get_unique_diff("v")) == expected


def test_unique_diff_refusals(mixed):
    with pytest.raises(ValueError, match="^Cannot calculate diffs for column 'b' which has type boolean.$"):
        mixed.get_unique_diff("b")
    with pytest.raises(KeyError, match="Cannot fetch diffs for columns that are not in the dataset."):
        mixed.get_unique_diff("nope")


def test_expand_datetime(spark):
    rows = [(dt.date(2024, 1, 1), dt.datetime(2024, 1, 7, 23, 59, 58, 900000, tzinfo=UTC), "x"),
            (dt.date(1970, 1, 1), None, "y"),
            (None, dt.datetime(1969, 12, 31, 23, 0, 0, 500000, tzinfo=UTC), "z")]
    df = frame(spark, rows, "d date, t timestamp, d_day string")
    di = SparkDataInterface(df)
    keys = ["second", "minute", "hour", "dow", "day", "month", "year"]
    t_parts = di.expand_datetime("t", keys)
    assert t_parts.columns == [f"t_{k}" for k in keys]
    assert all(f.dataType == T.IntegerType() for f in t_parts.schema.fields)
    assert [tuple(r) for r in t_parts.collect()] == [
        (58, 59, 23, 6, 7, 1, 2024), (None,) * 7, (0, 0, 23, 2, 31, 12, 1969)]
    d_parts = di.expand_datetime("d", ["year", "dow", "day", "hour"])
    assert d_parts.columns == ["d_year", "d_dow", "d_day_1", "d_hour"]
    assert [tuple(r) for r in d_parts.collect()] == [(2024, 0, 1, 0), (1970, 3, 1, 0), (None,) * 4]
    assert di.expand_datetime("d", []).count() == 3
    with pytest.raises(ValueError, match="^Cannot expand column d_day which has type string$"):
        di.expand_datetime("d_day", ["year"])
    with pytest.raises(ValueError, match=r"with exogenous features \['year', 'week'\]. Valid exogenous features are "
                                         r"\['second', 'minute', 'hour', 'dow', 'day', 'month', 'year'\]$"):
        di.expand_datetime("d", ["year", "week"])
    with pytest.raises(TypeError, match="exogenous_features"):
        di.expand_datetime("d", ("year",))
    with pytest.raises(KeyError, match="nope"):
        di.expand_datetime("nope", ["year"])


def test_datetime_parts_never_take_the_name_of_another_column(spark):
    # A column `ts` beside a user column `ts_hour`: the hour part gets a name of its own, so the
    # user's column keeps its meta and its features (the pandas interface refuses such a frame).
    rows = [(dt.datetime(2021, 1, 1, h, tzinfo=UTC), 100 + h) for h in range(12)]
    di = SparkDataInterface(frame(spark, rows, "ts timestamp, ts_hour long"))
    assert di.expand_datetime("ts", ["hour", "day"]).columns == ["ts_hour_1", "ts_day"]
    meta = pytest.importorskip("vantorel3.meta")
    collection = meta.MetaCollection.from_frameport(di)
    hour = collection["ts"].hour_meta
    assert hour.name == "ts_hour_1" and sorted(hour.categories) == list(range(12))
    assert collection["ts_hour"].name == "ts_hour" and collection["ts_hour"].quantiles[0] == 100


def test_calendar_parts_interface(spark, mixed):
    parts = SparkDataInterface(mixed.expand_datetime("ts", ["dow", "year"]))
    assert parts.num_rows == 5
    assert parts.get_missing_value_count("ts_dow") == 1
    assert sorted(parts.get_categories("ts_year")) == [1970]
    assert dict(zip(parts.get_categories("ts_dow"), parts.get_frequencies("ts_dow"))) == {3: 0.25, 4: 0.25, 5: 0.25, 6: 0.25}
