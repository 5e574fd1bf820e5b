"""The pandas dtype casts."""
import warnings

import numpy as np
import pandas as pd
import pytest

from vantorel3.frameport.frameports import localframecasts as lc


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([1.0, 2.0, np.nan], "float64", "Int32"),
        ([2147483647.0, -2147483648.0], "float64", "Int32"),
        ([2147483648.0], "float64", "Int64"),
        ([1.0, 2.0], "float32", "Int32"),
        ([], "float64", "Int32"),
        ([np.nan, np.nan], "float64", "Int32"),
        ([3.0, None], "Float64", "Int32"),
        ([1e19], "float64", "float64"),
    ],
)
def test_float_to_int(values, dtype, expected):
    s = pd.Series(values, dtype=dtype)
    out = lc.cast_float_to_int(s)
    assert out.dtype.name == expected
    if expected.startswith("Int"):
        assert out.isna().tolist() == s.isna().tolist()


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([1.0, np.nan, -3.0, 2147483647.0], "float64"),
        ([2.0**40, np.nan, -(2.0**62)], "float64"),
        ([1.0, np.nan, -0.0, 7.0], "float32"),
        ([np.nan, np.nan], "float32"),
    ],
)
def test_float_to_int_is_pandas_cast(values, dtype):
    s = pd.Series(values, dtype=dtype, index=[10 + 3 * i for i in range(len(values))], name="col")
    s.attrs["source"] = "user"
    out = lc.cast_float_to_int(s)
    expected = s.astype(out.dtype.name)
    pd.testing.assert_series_equal(out, expected)
    assert out.array._data.tolist() == expected.array._data.tolist()  # masked entries hold 1
    assert out.attrs == {"source": "user"}
    assert s.dtype == dtype and s.isna().sum() == sum(v != v for v in values)


@pytest.mark.parametrize("values", [[1.5, 2.0], [np.inf, 1.0], [-np.inf]])
def test_float_stays_float_and_same_object(values):
    s = pd.Series(values)
    filters = list(warnings.filters)
    assert lc.cast_float_to_int(s) is s
    assert warnings.filters == filters


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([1.0, np.nan, -3.0], "float16", "Int32"),
        ([2.0**40, np.nan], "longdouble", "Int64"),
        ([2.0**63 - 1024, -(2.0**63)], "longdouble", "Int64"),
        ([1.5, 2.0], "float16", "float16"),
        ([np.inf], "float16", "float16"),
        ([2.0**63], "longdouble", "longdouble"),
    ],
)
def test_half_and_extended_floats(values, dtype, expected):
    s = pd.Series(np.array(values, dtype=dtype))
    out = lc.apply_all_casts(pd.DataFrame({"a": s}))["a"]
    assert out.dtype == (np.dtype(expected) if expected[0] != "I" else expected)
    if expected[0] == "I":
        assert out.isna().tolist() == s.isna().tolist()
        assert out.dropna().tolist() == [int(v) for v in s.dropna()]


def test_extended_float_is_whole_only_at_its_own_precision():
    # 1 + 2**-60 is a whole number once rounded to a double, not as it is.
    s = pd.Series(np.array([1, 2], dtype="longdouble") + np.longdouble(2) ** -60)
    assert lc.cast_float_to_int(s) is s


def test_unsupported_float_reaches_the_interface_error():
    from vantorel3.frameport import PandasDataInterface

    with pytest.raises(KeyError, match="Unknown dtype 'float16'; dtype not supported."):
        PandasDataInterface(pd.DataFrame({"a": np.array([1.5], dtype="float16")}))
    di = PandasDataInterface(pd.DataFrame({"a": np.array([1.0, np.nan], dtype="float16")}))
    assert di._schema == {"a": "Int32"} and di._schema_raw == {"a": "float16"}
    with pytest.raises(ValueError, match="^Expected series with float-like dtype. Received dtype: int64$"):
        lc.cast_float_to_int(pd.Series([1]))


def test_object_columns():
    s = pd.Series([True, False, None], dtype=object)
    out = lc.cast_object_to_bool(s, [])
    assert out.dtype.name == "boolean" and out.isna().tolist() == [False, False, True]
    text = pd.Series(["True", "False"], dtype=object)
    assert lc.cast_object_to_bool(text, []) is text
    with_blank = pd.Series([True, "", False], dtype=object)
    assert lc.cast_object_to_bool(with_blank, [""]).isna().tolist() == [False, True, False]
    assert lc.cast_object_to_bool(with_blank, []) is with_blank
    assert lc.cast_object_to_bool(pd.Series([None, None], dtype=object), []).dtype.name == "boolean"
    with pytest.raises(TypeError, match="Argument 'missing_values' has incorrect type"):
        lc.cast_object_to_bool(s, ("",))
    with pytest.raises(ValueError, match="^Expected series with object-like dtype. Received dtype: int64$"):
        lc.cast_object_to_bool(pd.Series([1]), [])
    with pytest.raises(ValueError, match="object-like"):
        lc.cast_object_to_string(pd.Series([1.0]))
    strings = lc.cast_object_to_string(pd.Series(["a", None], dtype=object))
    assert isinstance(strings.dtype, pd.StringDtype) and strings.isna().tolist() == [False, True]


@pytest.mark.parametrize("missing", [pd.NaT, np.datetime64("NaT"), np.timedelta64("NaT"), None, np.nan, pd.NA])
def test_bool_column_with_any_missing_marker(missing):
    s = pd.Series([True, missing, False], dtype=object)
    out = lc.apply_all_casts(pd.DataFrame({"a": s}))["a"]
    assert out.dtype == "boolean" and out.tolist() == [True, pd.NA, False]
    listed = pd.Series([True, missing, "", False], dtype=object)
    out = lc.cast_object_to_bool(listed, [""])
    assert out.dtype == "boolean" and out.tolist() == [True, pd.NA, pd.NA, False]


def _objects(*values):
    s = pd.Series([None] * len(values), dtype=object)
    for i, v in enumerate(values):
        s[i] = v
    return s


@pytest.mark.parametrize(
    "values",
    [
        ([1, 2], [3, 4]),
        (np.array([1, 2]), "x"),
        (None, [True, False]),
        (np.nan, np.array([True, False]), True),
        ((1, 2), True),
    ],
)
def test_array_valued_items_make_a_text_column(values):
    s = _objects(*values)
    out = lc.apply_all_casts(pd.DataFrame({"a": s}))["a"]
    pd.testing.assert_series_equal(out, s.astype(pd.StringDtype()), check_names=False)


def test_timelike_units():
    s = pd.Series(pd.to_datetime(["2021-01-01"]).astype("datetime64[s]"))
    assert lc.cast_timelike_units(s).dtype.name == "datetime64[ns]"
    td = pd.Series(pd.to_timedelta(["1s"]).astype("timedelta64[ms]"))
    assert lc.cast_timelike_units(td).dtype.name == "timedelta64[ns]"
    zoned = pd.Series(pd.to_datetime(["2021-01-01 10:00"]).tz_localize("UTC").astype("datetime64[s, UTC]"))
    out = lc.cast_timelike_units(zoned)
    assert str(out.dtype) == "datetime64[ns, UTC]" and out.iloc[0] == zoned.iloc[0]
    with pytest.raises(ValueError, match="^Expected series with datetime64 or timedelta64 dtypes. Received dtype: int64$"):
        lc.cast_timelike_units(pd.Series([1]))


def test_apply_all_casts_whole_frame():
    df = pd.DataFrame(
        {
            "f": [1.0, 2.0, np.nan],
            "g": [1.5, 2.0, 3.0],
            "o": ["x", None, "y"],
            "b": [True, None, False],
            "c": pd.Categorical(["u", "v", "u"]),
            "i": [1, 2, 3],
            "n": pd.array([1, None, 2], dtype="Int64"),
            "d": pd.to_datetime(["2021-01-01", None, "2021-01-02"]).astype("datetime64[s]"),
        }
    )
    before = df.copy()
    out = lc.apply_all_casts(df)
    assert out is not df and list(out.columns) == list(df.columns)
    assert [str(t) for t in out.dtypes] == ["Int32", "float64", "string", "boolean", "string", "int64", "Int64", "datetime64[ns]"]
    pd.testing.assert_frame_equal(df, before)
    mapped = lc.apply_all_casts(pd.DataFrame({"o": [True, "", False]}), {"o": [""]})
    assert str(mapped.dtypes["o"]) == "boolean"
    with pytest.raises(TypeError, match="missing_values"):
        lc.apply_all_casts(pd.DataFrame({"o": [True, ""]}), {"o": ("",)})
    assert str(lc.apply_all_casts(pd.DataFrame({"o": [True, ""]}), {}).dtypes["o"]) == "string"
