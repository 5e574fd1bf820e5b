"""The pandas-to-Spark conversion."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

from vantorel3.utils import detect_problematic_columns, handle_column_mismatch, pandas_intogrid_df


def test_detect_problematic_columns():
    frame = pd.DataFrame({
        "floats": [1.5, np.nan, 2.0],
        "ints": pd.Series([1, None, 3], dtype=object),
        "texts": ["a", None, "c"],
        "times": pd.to_datetime(["2020-01-01", None, "2020-01-03"]),
        "complete": pd.Series([1, "a", 2.5], dtype=object),
        "empty": pd.Series([None, np.nan, None], dtype=object),
        "float32s": pd.Series([np.float32(1.5), None, np.float32(2.5)], dtype=object),
        "float64s": pd.Series([np.float64(1.5), None, 2.5], dtype=object),
    })
    assert detect_problematic_columns(frame) == ["ints", "texts", "times", "float32s"]


def test_handle_column_mismatch():
    frame = pd.DataFrame({"a": pd.Series([1, None, np.nan], dtype=object), "b": [1, 2, 3]})
    assert handle_column_mismatch(frame, "a") is frame
    assert frame["a"].tolist() == ["1", None, None] and frame["b"].tolist() == [1, 2, 3]
    with pytest.raises(TypeError, match="col_name"):
        handle_column_mismatch(frame, 1)
    with pytest.raises(KeyError):
        handle_column_mismatch(frame, "zz")


def test_conversion(spark):
    accepted = pd.DataFrame({"x": [1.5, np.nan], "t": pd.to_datetime(["2020-01-01", None])})
    rows = pandas_intogrid_df(accepted, spark).collect()
    assert rows[0]["x"] == 1.5 and np.isnan(rows[1]["x"]) and rows[1]["t"] is None
    mixed = pd.DataFrame({"o": pd.Series([1, 2.5, None], dtype=object), "s": ["a", None, "b"], "f": [1.0, np.nan, 2.0]})
    before = mixed.copy()
    out = pandas_intogrid_df(mixed, spark)
    pd.testing.assert_frame_equal(mixed, before)
    assert out.schema.simpleString() == "struct<o:string,s:string,f:double>"
    got = out.collect()
    assert [r["o"] for r in got] == ["1", "2.5", None] and [r["s"] for r in got] == ["a", None, "b"]
    assert np.isnan(got[1]["f"])


def test_refusals(spark):
    unexplained = pd.DataFrame({"a": [object(), object()]})
    with pytest.raises(TypeError) as first:
        spark.createDataFrame(unexplained)
    with pytest.raises(type(first.value), match=re.escape(str(first.value))):
        pandas_intogrid_df(unexplained, spark)
    twice = pd.DataFrame({"a": pd.Series([1, 2.5, None], dtype=object), "b": [object()] * 3})
    with pytest.raises(TypeError) as second:
        pandas_intogrid_df(twice, spark)
    assert type(second.value.__context__) is type(second.value) and second.value.__context__ is not second.value
    assert twice["a"].tolist()[:2] == [1, 2.5]


def local_time(*fields):
    """A UTC instant as Spark hands it back: a naive datetime in the local time zone."""
    return dt.datetime(*fields, tzinfo=dt.timezone.utc).astimezone().replace(tzinfo=None)


CASES = {  # column: (Spark type, values Spark hands back)
    "text_nan": (pd.Series(["a", np.nan, "c"], dtype=object), "string", ["a", None, "c"]),
    "text_na": (pd.Series(["a", pd.NA, "c"], dtype=object), "string", ["a", None, "c"]),
    "category": (pd.Categorical(["x", None, "y"]), "string", ["x", None, "y"]),
    "int_category": (pd.Categorical([1, None, 2]), "bigint", [1, None, 2]),
    "Int64": (pd.array([1, None, 2**53 + 1], dtype="Int64"), "bigint", [1, None, 2**53 + 1]),
    "Int32": (pd.array([-5, None, 7], dtype="Int32"), "bigint", [-5, None, 7]),
    "boolean": (pd.array([True, None, False], dtype="boolean"), "boolean", [True, None, False]),
    "Float64": (pd.array([1.5, None, 2.5], dtype="Float64"), "double", [1.5, None, 2.5]),
    "floats": (pd.Series([1.5, None, np.nan], dtype=object), "double", [1.5, None, None]),
    "stamps": (pd.Series([pd.Timestamp("2020-01-01 10:00:00.000001"), None, pd.Timestamp("2021-01-01")], dtype=object),
               "timestamp", [dt.datetime(2020, 1, 1, 10, 0, 0, 1), None, dt.datetime(2021, 1, 1)]),
    "zoned_stamps": (pd.Series([pd.Timestamp("2020-01-01 10:00", tz="Europe/Berlin"), pd.NaT, None], dtype=object),
                     "timestamp", [local_time(2020, 1, 1, 9), None, None]),
    "stamp_category": (pd.Categorical([pd.Timestamp("2020-05-01"), None, pd.Timestamp("2020-05-01")]),
                       "timestamp", [dt.datetime(2020, 5, 1), None, dt.datetime(2020, 5, 1)]),
}


def test_missing_values_exact_integers_and_timestamps_survive_an_accepted_frame(spark):
    frame = pd.DataFrame({name: column for name, (column, _, _) in CASES.items()})
    before = frame.copy()
    out = pandas_intogrid_df(frame, spark)
    pd.testing.assert_frame_equal(frame, before)
    types = dict(out.dtypes)
    rows = out.collect()
    for name, (_, spark_type, values) in CASES.items():
        assert (types[name], [r[name] for r in rows]) == (spark_type, values), name
    # Spark finds no type in nulls alone: a column without a present value goes as it is.
    assert pandas_intogrid_df(pd.DataFrame({"e": pd.array([None, None], dtype="Int64")}), spark).count() == 2
    # After a refusal, the columns that mix missing values with other values become text, their
    # missing values nulls and their integers exact.
    mixed = pd.DataFrame({"o": pd.Series([1, 2.5, None], dtype=object), "n": CASES["Int64"][0],
                          "t": CASES["text_nan"][0]})
    out = pandas_intogrid_df(mixed, spark)
    assert out.schema.simpleString() == "struct<o:string,n:string,t:string>"
    assert [tuple(r) for r in out.collect()] == [("1", "1", "a"), ("2.5", None, None), (None, "9007199254740993", "c")]
