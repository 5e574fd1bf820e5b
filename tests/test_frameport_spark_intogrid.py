"""The pandas-to-Spark conversion."""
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
