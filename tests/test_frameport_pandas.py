"""The pandas data interface: construction, statistics, quantiles, datetime
parts, training batches and frames from tensors."""
import datetime as dt
import math
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.frameport import PandasDataInterface as PDI


class Gap:
    def __init__(self, name, possible_missing_values):
        self.name = name
        self.possible_missing_values = possible_missing_values


class Meta:
    def __init__(self, name, gapprofile=None):
        self.name = name
        self.gapprofile = gapprofile


class Metas:
    """Ordered read-only mapping of column name to meta."""

    def __init__(self, *metas):
        self._d = {m.name: m for m in metas}

    def __getitem__(self, key):
        return self._d[key]

    def items(self):
        return self._d.items()

    def __iter__(self):
        return iter(self._d)


def metas_for(di):
    """Stand-in metas as meta inference would build them."""
    out = []
    for col in di.columns:
        gap = None
        if di.get_missing_value_count(col):
            gap = Gap(di.get_safe_name(col, "missing_values"), di.get_unique_missing_values(col=col))
        out.append(Meta(col, gap))
    return Metas(*out)


@pytest.fixture
def mixed():
    """Every kind of column the acceptance criteria name."""
    return pd.DataFrame(
        {
            "n i": pd.array([1, None, 3, 4], dtype="Int64"),
            "f": [1.5, np.nan, 2.0, 2.5],
            "b": [True, None, False, True],
            "s": ["a", None, "b", "a"],
            "dt": pd.to_datetime(["2021-01-01 10:00", None, "2021-01-02 00:00", "2021-01-03 00:00"]).tz_localize(
                "Europe/Paris"
            ),
            "td": pd.to_timedelta(["1s", "2.5s", "3s", None]),
        }
    )


# ------------------------------------------------------------ construction


def test_construction_names_and_schemas():
    df = pd.DataFrame({"first name": ["x", "y", "z"], "age": [1.0, 2.0, np.nan]})
    before = df.copy()
    di = PDI(df)
    assert di.columns == ["first_name", "age"] and di.columns is not di.columns
    assert di.column_name_mapping == {"first_name": "first name", "age": "age"}
    assert di.inv_column_name_mapping == {"first name": "first_name", "age": "age"}
    assert di._schema_raw == {"first name": "object", "age": "float64"}
    assert di._schema == {"first_name": "string", "age": "Int32"} and di._schema is di._schema
    assert di.raw_dataframe is di._df and list(di._df.columns) == ["first_name", "age"]
    assert di.num_rows == 3 and type(di.num_rows) is int
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("df", [pd.DataFrame(), pd.DataFrame({"a": []}), pd.DataFrame(index=[0, 1])])
def test_empty_refused(df):
    with pytest.raises(ValueError, match="^df can't be empty$"):
        PDI(df)


def test_refused_frames_leave_the_user_frame_alone():
    df = pd.DataFrame([[1.0, "x"], [2.0, "y"]], columns=["a", "a"])
    before = df.copy()
    with pytest.raises(ValueError, match="Column label 'a' occurs more than once"):
        PDI(df)
    pd.testing.assert_frame_equal(df, before)
    with pytest.raises(TypeError, match="col_name"):
        PDI(pd.DataFrame({7: [1]}))
    with pytest.raises(KeyError, match="Unknown dtype 'int8'; dtype not supported."):
        PDI(pd.DataFrame({"a": np.array([1], dtype="int8")}))


def test_schema_raw_setter_exact_dict():
    di = PDI(pd.DataFrame({"a": [1]}))
    from collections import OrderedDict

    with pytest.raises(TypeError, match="Argument 'schema' has incorrect type"):
        di._schema_raw = OrderedDict(a="int64")
    assert di._schema_raw == {"a": "int64"}
    mine = {"a": "x"}
    di._schema_raw = mine
    assert di._schema_raw is mine


def test_remove_timezones_keeps_wall_clock():
    df = pd.DataFrame({"t": pd.to_datetime(["2021-01-01 10:00"]).tz_localize("Etc/GMT-2"), "x": [1]})
    out = PDI._remove_timezones(df)
    assert out is df and str(df["t"].dtype) == "datetime64[ns]" and df["t"].iloc[0] == pd.Timestamp("2021-01-01 10:00")


def test_class_tables():
    assert len(PDI._type_map_tf) == 15 and len(PDI._missing_values_type_map) == 17
    assert list(PDI._type_map_tf) == list(PDI._fieldkind_map)
    assert list(PDI._missing_values_type_map) == list(PDI._missing_value_type_replacement)
    assert PDI._type_map_tf["timedelta64[ns]"] == tf.int64 and PDI._fieldkind_map["timedelta64[ns]"] == ColumnType.LONG
    assert type(PDI._missing_value_type_replacement["timedelta64[ns]"]) is int
    assert type(PDI._missing_value_type_replacement["datetime64[ns]"]) is float
    assert PDI._missing_value_type_replacement["string"] == "\ufffd"
    f32 = PDI._missing_values_type_map["float32"][0]
    assert isinstance(f32, np.float32) and not isinstance(f32, float)
    assert isinstance(PDI._missing_values_type_map["float64"][0], float)
    assert PDI._missing_values_type_map["Int64"] == [pd.NA] or PDI._missing_values_type_map["Int64"][0] is pd.NA


def test_unsigned_column_passes_construction_but_has_no_type():
    di = PDI(pd.DataFrame({"u": np.array([1, 2], dtype="uint32")}))
    assert di.missing_values_column_map == {"u": []}
    with pytest.raises(TypeError, match="^Cannot get ColumnType for u as dtype uint32 is not supported.$"):
        di.get_column_dtype("u")


# ------------------------------------------------------------- statistics


def test_acceptance_frame_every_statistic(mixed):
    before = mixed.copy()
    di = PDI(mixed)
    assert di._schema == {
        "n_i": "Int64", "f": "float64", "b": "boolean", "s": "string", "dt": "datetime64[ns]", "td": "timedelta64[ns]"
    }
    assert di._schema_raw["dt"] == "datetime64[ns, Europe/Paris]"
    assert di._df["dt"].iloc[0] == pd.Timestamp("2021-01-01 10:00")
    types = {c: di.get_column_dtype(c) for c in di.columns}
    assert types == {"n_i": ColumnType.LONG, "f": ColumnType.DOUBLE, "b": ColumnType.BOOLEAN, "s": ColumnType.STRING,
                     "dt": ColumnType.DATETIME, "td": ColumnType.LONG}
    for c in di.columns:
        assert di.get_missing_value_count(c) == 1
        assert len(di.get_unique_missing_values(col=c)) == 1
        assert di.get_missing_value_frequencies(c) == [1.0]
        assert di.get_nunique(c) == len(di.get_categories(c)) == len(di.get_frequencies(c))
    assert di.get_categories("s") == ["a", "b"] and di.get_frequencies("s") == pytest.approx([2 / 3, 1 / 3])
    assert di.get_categories("b") == [True, False]
    q = di.get_quantiles(("n_i", "f", "dt", "td"), 3)
    assert q["dt"][0] == 1609495200.0 and q["td"] == [1.0, 2.5, 3.0]
    assert di.get_min_value("dt") == 1609495200.0 and di.get_min_value("td") == 1.0
    assert di.get_unique_diff("dt") == [50400.0, 86400.0]
    assert list(di.expand_datetime(col="dt", exogenous_features=["hour", "dow", "day", "month", "year"]).columns) == [
        "dt_hour", "dt_dow", "dt_day", "dt_month", "dt_year"
    ]
    pd.testing.assert_frame_equal(mixed, before)


def test_categories_frequencies_and_memo():
    di = PDI(pd.DataFrame({"c": ["b", "a", "b", None, "c"], "x": [1.0, 2.0, 3.0, 4.0, 5.0]}))
    cats = di.get_categories("c")
    assert cats == ["b", "a", "c"] and di.get_frequencies("c") == [0.5, 0.25, 0.25] and di.get_nunique("c") == 3
    di.missing_values_column_map["c"].append("a")
    assert di.get_categories("c") is cats
    assert di._get_categories("c", di._df).tolist() == ["b", "c"]
    assert PDI(pd.DataFrame({"c": ["b", "a"]})).get_categories("c") is not cats
    with pytest.raises(KeyError, match="Column zz not found in missing_values_column_map"):
        di.get_categories("zz")
    with pytest.raises(KeyError, match="Cannot get ColumnType for zz as it is not in dataframe"):
        di.get_column_dtype("zz")


class StrSub(str):
    pass


@pytest.mark.parametrize("bad", [1, None, StrSub("c")])
def test_col_must_be_exact_str(bad):
    di = PDI(pd.DataFrame({"c": [1, 2]}))
    for fn in (di.get_categories, di.get_min_value, di.get_missing_value_count, di.get_unique_diff):
        with pytest.raises(TypeError, match="Argument 'col' has incorrect type"):
            fn(bad)


def test_unhashable_memo_argument():
    di = PDI(pd.DataFrame({"c": [1, 2]}))
    with pytest.raises(TypeError, match="unhashable"):
        di._get_quantiles("c", 2, [1])


def test_all_missing_column():
    di = PDI(pd.DataFrame({"c": [np.nan, np.nan], "s": [None, None]}))
    assert di.get_categories("c") == [] and di.get_frequencies("c") == [] and di.get_nunique("c") == 0
    for fn, msg in ((di.get_min_value, "Cannot get minimum value for column 'c'"),
                    (di.get_unique_diff, "Cannot calculate unique diff for column 'c'"),
                    (lambda c: di.get_quantiles((c,), 2), "Cannot calculate quantiles for column 'c'")):
        with pytest.raises(ValueError, match=msg):
            fn("c")


def test_min_value():
    di = PDI(pd.DataFrame({
        "i": [3, 1, 2], "b": [True, False, True], "s": ["x", "y", "z"],
        "d": pd.to_datetime(["1970-01-01 00:00:01.5", "1971-01-01", "1972-01-01"], format="mixed"),
        "t": pd.to_timedelta(["2min", "3min", "4min"]),
    }))
    m = di.get_min_value("i")
    assert m == 1 and isinstance(m, np.integer)
    assert di.get_min_value("d") == 1.5 and di.get_min_value("t") == 120.0
    for col, dtype in (("b", "bool"), ("s", "string")):
        with pytest.raises(TypeError, match=f"^Cannot calculate min value for column '{col}' which has dtype `{dtype}`.$"):
            di.get_min_value(col)


@pytest.mark.parametrize(
    "values, expected",
    [([1, 3, 5, 7], [2]), ([1, 3, 4], [2, 1]), ([5, 3, 1], [-2]), ([1.0, 3.0, None, 5.0], [2]), ([4], [])],
)
def test_unique_diff(values, expected):
    assert PDI(pd.DataFrame({"c": values})).get_unique_diff("c") == expected


def test_unique_diff_time_and_refusals():
    days = pd.DataFrame({"d": pd.date_range("2021-01-01", periods=3), "t": pd.to_timedelta(["1s", "2.5s", "4s"])})
    di = PDI(days)
    assert di.get_unique_diff("d") == [86400.0] and di.get_unique_diff("t") == [1.5]
    for frame, dtype in (({"c": [True, False]}, "bool"), ({"c": ["a", "b"]}, "string"),
                         ({"c": np.array([1, 2], dtype="uint64")}, "uint64")):
        with pytest.raises(TypeError, match=f"which has dtype `{dtype}`"):
            PDI(pd.DataFrame(frame)).get_unique_diff("c")


# --------------------------------------------------------- missing values


def test_missing_value_statistics_follow_the_list():
    di = PDI(pd.DataFrame({"f": [1.5, np.nan, np.nan, 0.0, 0.0, 2.5, 3.5, 4.5]}))
    assert di.get_missing_value_count("f") == 2 and di.get_missing_value_frequencies("f") == [1.0]
    di.missing_values_column_map["f"].append(0.0)
    assert di.get_missing_value_count("f") == 4
    present = di.get_unique_missing_values(col="f")
    assert math.isnan(present[0]) and present[1:] == [0.0]
    assert PDI(pd.DataFrame({"i": [1, 2]})).get_missing_value_frequencies("i") == []
    no_nan = PDI(pd.DataFrame({"f": [1.5, 0.0, 0.0, 2.5]}))
    no_nan.missing_values_column_map["f"].append(0.0)
    assert no_nan.get_unique_missing_values(col="f") == [0.0] and no_nan.get_missing_value_frequencies("f") == [1.0]
    with pytest.raises(KeyError, match="^'zz'$"):
        di.get_unique_missing_values("zz")


def test_float_nan_assumption_and_code_map():
    PDI._check_float_nan_assumption([np.nan, 0.0])
    PDI._check_float_nan_assumption([np.nan, np.nan])
    PDI._check_float_nan_assumption([])
    with pytest.raises(ValueError) as info:
        PDI._check_float_nan_assumption([0.0, np.nan])
    assert str(info.value) == "If a float-type nan is in the possible missing values, it must be first\n" + " " * 24 + "in the list."
    with pytest.raises(TypeError, match="possible_missing_values"):
        PDI._check_float_nan_assumption((np.nan,))
    assert PDI._map_missing_values(float("nan"), {}) == 1
    assert PDI._map_missing_values(pd.NaT, {}) == 1
    assert PDI._map_missing_values(5, {5: 2}) == 2 and PDI._map_missing_values(7, {5: 2}) == 0
    assert PDI._map_missing_values(pd.NA, {pd.NA: 3}) == 3


def test_replace_and_codes_statics():
    s = pd.Series([1.0, np.nan, 3.0])
    out = PDI._replace_missing_values(column_values=s, possible_missing_values=[np.nan, 3.0], replacement=0.0)
    assert out.tolist() == [1.0, 0.0, 0.0] and math.isnan(s.iloc[1]) and s.iloc[2] == 3.0
    codes = PDI._get_missing_value_representation(column_values=pd.Series([1.5, np.nan, 0.0, 2.0]),
                                                  possible_missing_values=[np.nan, 0.0])
    assert codes.tolist() == [0, 1, 2, 0]
    text = pd.Series(["x", None, "n/a", "y"], dtype="string")
    assert PDI._get_missing_value_representation(text, [pd.NA, "n/a"]).tolist() == [0, 1, 2, 0]
    nullable = pd.Series(pd.array([1, None, 3], dtype="Int64"))
    assert PDI._get_missing_value_representation(nullable, [pd.NA]).tolist() == [0, 1, 0]
    times = pd.Series(pd.to_datetime(["2021-01-01", None]))
    assert PDI._get_missing_value_representation(times, [np.datetime64("NaT", "ns")]).tolist() == [0, 1]
    # A NaN gets code 1 even where only a repeated value is listed.
    assert PDI._get_missing_value_representation(pd.Series([np.nan, 7.0, 1.0]), [7.0]).tolist() == [1, 1, 0]
    # Lists of a Spark frame's metas: a missing entry of a kind they lack takes their first marker.
    assert PDI._get_missing_value_representation(text, [None]).tolist() == [0, 1, 0, 0]
    assert PDI._get_missing_value_representation(nullable, [None]).tolist() == [0, 1, 0]
    assert PDI._get_missing_value_representation(pd.Series([1.0, np.nan]), [np.nan, None]).tolist() == [0, 1]
    objects = pd.Series(["x", None, pd.NA], dtype=object)
    assert PDI._get_missing_value_representation(objects, [5, pd.NA]).tolist() == [0, 2, 2]
    with pytest.raises(TypeError, match="possible_missing_values"):
        PDI._get_missing_value_representation(s, (np.nan,))


# -------------------------------------------------------------- quantiles


def test_quantiles_cases():
    di = PDI(pd.DataFrame({"i": [1, 2, 3, 4], "f": [1.0, np.nan, 2.0, 2.5]}))
    assert di.get_quantiles((), 0) == {}
    assert di.get_quantiles(("i",), 3) == {"i": [1.0, 2.5, 4.0]}
    assert di._get_quantiles("i", 100, ()) == [1.0, 1.75, 2.5, 3.25, 4.0][:0] + di._get_quantiles("i", 4, ())
    assert di._get_quantiles("i", 1, ()) == [1.0]
    assert PDI(pd.DataFrame({"f": [1.0, np.nan, 2.0]})).get_quantiles(("f",), 2) == {"f": [1.0, 2.0]}
    assert PDI(pd.DataFrame({"i": [0, 5, 10]}))._get_quantiles("i", 2, (0,)) == [5.0, 10.0]
    assert len(PDI(pd.DataFrame({"i": [1, 2, 3]}))._get_quantiles("i", 100, ())) == 3
    first = di._get_quantiles("i", 3, ())
    assert di._get_quantiles("i", 3, ()) is first
    for n in (0, -1):
        with pytest.raises(ValueError, match="^num_quantiles must be greater than 0$"):
            di.get_quantiles(("i",), n)
    for args, name in ((["i"], 3), "cols"), ((("i",), 3.0), "num_quantiles"), ((("i",), True), "num_quantiles"):
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            di.get_quantiles(*args)


def test_quantiles_time_and_refusals():
    di = PDI(pd.DataFrame({
        "d": pd.to_datetime(["1970-01-01 00:00:00", "1970-01-01 00:00:10", "1970-01-01 00:00:20"]),
        "t": pd.to_timedelta(["1min", "2min", "3min"]),
        "b": [True, False, True], "s": ["a", "b", "c"],
    }))
    assert di.get_quantiles(("d", "t"), 3) == {"d": [0.0, 10.0, 20.0], "t": [60.0, 120.0, 180.0]}
    for col in ("b", "s"):
        with pytest.raises(TypeError, match="^Column must be numerical or interpretable as a datetime/timestamp.$"):
            di.get_quantiles((col,), 3)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_quantiles_agree_with_pandas_bit_for_bit():
    rng = np.random.default_rng(5)
    n = 5000
    # Values rare enough that none fills enough slots to count as missing.
    signed_zeros = rng.normal(size=n)
    signed_zeros[rng.random(n) < 0.05] = 0.0
    signed_zeros[rng.random(n) < 0.05] = -0.0
    real = rng.normal(size=n)
    real[rng.random(n) < 0.1] = np.nan
    frame = pd.DataFrame({"zeros": signed_zeros, "real": real, "whole": rng.integers(-50, 50, n),
                          "small": rng.random(n).astype("float32"), "inf": np.where(real > 1, np.inf, real)})
    di = PDI(frame)
    grid = np.linspace(0, 1, 37)
    for col in frame.columns:
        got = di.get_quantiles((col,), 37)[col]
        # Infinities are listed apart and take no part in the quantiles.
        listed = di.missing_values_column_map[col]
        infinite = [v for v in listed if isinstance(v, float) and math.isinf(v)]
        assert len(listed) - len(infinite) <= 1, col
        s = di._df[col]
        s = s[~s.isin(infinite)]
        want = (s.astype("float64") if s.dtype.kind in "iu" else s).dropna().quantile(grid).tolist()
        # -0.0 and 0.0 compare equal: compare the bits.
        assert [math.copysign(1, v) for v in got] == [math.copysign(1, v) for v in want], col
        np.testing.assert_array_equal(got, want, err_msg=col)


def test_buffer_statistics_agree_with_pandas():
    rng = np.random.default_rng(6)
    n = 3000
    words = np.array(["b", "a", None, "c", "", "\u00e9t\u00e9"], dtype=object)[rng.integers(0, 6, n)]
    nullable = pd.array(rng.integers(0, 9, n), dtype="Int64")
    nullable[rng.random(n) < 0.1] = pd.NA
    flags = (rng.random(n) < 0.4).astype(object)
    flags[rng.random(n) < 0.05] = None
    stamps = pd.Series(pd.Timestamp("1965-03-01") + pd.to_timedelta(rng.integers(0, 40, n), unit="D"))
    stamps[rng.random(n) < 0.1] = pd.NaT
    frame = pd.DataFrame({"words": words, "nullable": nullable, "flags": flags, "stamps": stamps,
                          "zeros": np.array([0.0, -0.0, 2.5, np.nan])[rng.integers(0, 4, n)],
                          "ints": rng.integers(0, 7, n), "all_missing": [None] * n})
    di = PDI(frame)
    for col in frame.columns:
        s = di._df[col]
        present = s.dropna()
        cats = di.get_categories(col)
        if col == "stamps":  # datetimes as the training feed gives them: seconds since the epoch
            assert cats == [t.timestamp() for t in present.unique()], col
        else:
            assert cats == np.array(present.unique()).tolist(), col
        shares = present.value_counts(normalize=True, sort=False).reindex(present.unique()).tolist()
        assert di.get_frequencies(col) == shares, col
        assert di.get_missing_value_count(col) == int(s.isna().sum()), col
        missing = di.get_missing_value_frequencies(col)
        assert missing == ([1.0] if s.isna().any() else []), col
        assert all(type(v) is np.float64 for v in missing)
    zeros = di._df["zeros"]
    first_zero = zeros[zeros == 0].iloc[0]
    assert [math.copysign(1, v) for v in di.get_categories("zeros") if v == 0] == [math.copysign(1, first_zero)]


def test_heavy_value_moves_into_missing_values():
    values = [0.0] * 500 + list(np.linspace(1, 100, 500))
    di = PDI(pd.DataFrame({"x": values}))
    q = di.get_quantiles(("x",), 100)["x"]
    assert di.missing_values_column_map["x"][1:] == [0.0]
    assert 0.0 not in q and len(q) == 100
    assert di.get_missing_value_count("x") == 500


def test_heavy_datetime_value_moves_as_a_timestamp():
    heavy = pd.Timestamp("2020-01-01 12:00:00.123456")
    others = pd.date_range("2021-01-01", periods=500, freq="h")
    di = PDI(pd.DataFrame({"t": [heavy] * 500 + list(others)}))
    q = di.get_quantiles(("t",), 100)["t"]
    moved = di.missing_values_column_map["t"][1:]
    assert moved == [heavy] and isinstance(moved[0], pd.Timestamp)
    assert min(q) >= others[0].value / 1e9
    assert di.get_missing_value_count("t") == 500
    assert di.get_unique_missing_values(col="t") == [heavy]
    td = PDI(pd.DataFrame({"d": pd.to_timedelta([5] * 500 + list(range(100, 600)), unit="s")}))
    td.get_quantiles(("d",), 100)
    assert td.missing_values_column_map["d"][1:] == [pd.Timedelta(5, unit="s")]


# ---------------------------------------------------------- datetime parts


def test_expand_datetime():
    di = PDI(pd.DataFrame({"ts": pd.to_datetime(["2021-03-04 13:05:09", None, "2021-03-07 00:00:00"])}))
    out = di.expand_datetime(col="ts", exogenous_features=["second", "minute", "hour", "day", "dow", "month", "year"])
    assert out.iloc[0].tolist() == [9, 5, 13, 4, 3, 3, 2021] and out.iloc[2]["ts_dow"] == 6
    assert out.iloc[1].isna().all()
    assert list(di.expand_datetime("ts", ["year", "month"]).columns) == ["ts_year", "ts_month"]
    assert list(di.expand_datetime("ts", ["hour", "hour"]).columns) == ["ts_hour"]
    assert di.expand_datetime("ts", []).shape == (0, 0)
    with pytest.raises(ValueError) as info:
        di.expand_datetime("ts", ["hour", "week"])
    assert str(info.value) == (
        "Cannot expand column ts with exogenous features ['hour', 'week']. Valid exogenous features are "
        "['second', 'minute', 'hour', 'day', 'dow', 'month', 'year']"
    )
    with pytest.raises(TypeError, match="exogenous_features"):
        di.expand_datetime("ts", ("hour",))
    with pytest.raises(KeyError):
        di.expand_datetime("zz", ["week"])
    parts = PDI(di.expand_datetime("ts", ["month", "year"]))
    assert parts.columns == ["ts_month", "ts_year"]


def test_expand_datetime_refuses_parts_named_like_other_columns():
    df = pd.DataFrame({"ts": pd.to_datetime(["2021-01-01 10:00", "2021-01-02 11:00"]), "ts_hour": [3, 4]})
    di = PDI(df)
    with pytest.raises(ValueError) as info:
        di.expand_datetime("ts", ["day", "hour"])
    assert "'ts'" in str(info.value) and "'ts_hour'" in str(info.value)
    assert list(di.expand_datetime("ts", ["day", "month"]).columns) == ["ts_day", "ts_month"]
    meta = pytest.importorskip("vantorel3.meta")
    with pytest.raises(ValueError, match="ts_hour"):
        meta.MetaCollection.from_frameport(di)


def test_expand_datetime_part_names_are_dictionary_keys():
    di = PDI(pd.DataFrame({"ts": pd.to_datetime(["2021-01-01 10:00"])}))
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        di.expand_datetime("ts", ["hour", ["day"]])
    with pytest.raises(ValueError, match="Valid exogenous features"):
        di.expand_datetime("ts", ["week", ["day"]])
    with pytest.raises(ValueError, match="Valid exogenous features"):
        di.expand_datetime("ts", ["hour", 3])


@pytest.mark.parametrize("with_nat", [False, True])
def test_expand_datetime_agrees_with_the_accessor(with_nat):
    rng = np.random.default_rng(7)
    n = 20000
    lo, hi = pd.Timestamp("1677-09-22").value, pd.Timestamp("2262-04-10").value
    stamps = pd.Series(rng.integers(lo, hi, n).view("M8[ns]"), index=np.arange(n) * 3, name="ignored")
    edges = ["1969-12-31 23:59:59.999999999", "1900-03-01 00:00:00", "2000-02-29 23:00:00"]
    stamps.iloc[:3] = pd.to_datetime(edges, format="ISO8601").values
    if with_nat:
        stamps[rng.random(n) < 0.1] = pd.NaT
    di = PDI(pd.DataFrame({"t": stamps}))
    parts = ["second", "minute", "hour", "day", "dow", "month", "year"]
    accessor = {"dow": "dayofweek"}
    want = pd.DataFrame({f"t_{p}": getattr(di._df["t"].dt, accessor.get(p, p)) for p in parts})
    got = di.expand_datetime("t", parts)
    pd.testing.assert_frame_equal(got, want)
    assert set(got.dtypes) == {np.dtype("float64" if with_nat else "int32")}


def test_cast_value():
    cast = PDI._cast_value_to_tf_acceptable_type
    assert cast(pd.Timestamp("1970-01-01 00:00:01")) == 1.0
    assert cast(pd.Timedelta(seconds=90)) == 90.0
    assert cast(np.datetime64(1_500_000_000, "ns")) == 1.5
    for same in (np.datetime64(5, "s"), 0.0, 3, "x"):
        assert cast(same) is same
    assert cast(dt.datetime(1970, 1, 2, tzinfo=dt.timezone.utc)) == 86400.0


def test_cast_value_numpy_timedelta():
    pytest.importorskip("vantorel3.utils.calendarhelpers")
    assert PDI._cast_value_to_tf_acceptable_type(np.timedelta64(1500, "ms")) == 1.5


def test_infer_datetime_format():
    infer = PDI._infer_datetime_format_from_sample
    assert infer(pd.Series(["2021-03-04 10:00"])) == "2021-03-04"
    assert infer(pd.Series(["nope", "2021-03-04"])) == "2021-03-04"
    assert infer(pd.Series(["nope", "2021-03-04"]), sample_size=1) is None
    assert infer(pd.Series([None, None], dtype=object)) is None


# ---------------------------------------------------------- training feed


def batches_of(di, metas, batch_size):
    return [{k: v.numpy() for k, v in b.items()} for b in di.get_tf_dataset(profileset=metas, batch_size=batch_size)]


def test_batches_drop_the_tail_and_check_size():
    di = PDI(pd.DataFrame({"a": list(range(10))}))
    metas = Metas(Meta("a"))
    out = batches_of(di, metas, 4)
    assert [b["a"].tolist() for b in out] == [[0, 1, 2, 3], [4, 5, 6, 7]]
    assert [b["a"].tolist() for b in batches_of(di, metas, 10)] == [list(range(10))]
    gen = di._generate_data(profileset=metas, batch_size=11)
    with pytest.raises(ValueError, match="^Batch size 11 is larger than the number of rows 10$"):
        next(gen)
    for bad in (True, None):
        with pytest.raises(TypeError, match="batch_size"):
            di._generate_data(metas, bad)


def test_feed_codes_and_replacements():
    df = pd.DataFrame({
        "f": [1.5, np.nan, 0.0, 2.0],
        "n": pd.array([1, None, 3, 4], dtype="Int64"),
        "s": ["x", None, "n/a", "y"],
        "d": pd.to_datetime(["1970-01-02", None, "1970-01-01 00:00:01.5", "2021-01-01"], format="mixed"),
        "t": pd.to_timedelta(["1.5s", "2s", None, "-1.5s"]),
        "u": pd.to_datetime(["1970-01-01"] * 4),
    })
    di = PDI(df)
    metas = Metas(
        Meta("f", Gap("f_missing_values", [np.nan, 0.0])),
        Meta("n", Gap("n_missing_values", [pd.NA])),
        Meta("s", Gap("s_missing_values", [pd.NA, "n/a"])),
        Meta("d", Gap("d_missing_values", [np.datetime64("NaT", "ns")])),
        Meta("t", Gap("t_missing_values", [np.timedelta64("NaT", "ns")])),
        Meta("u"),
    )
    sig = di._get_tf_signature(metas, 4)
    assert list(sig) == ["f", "f_missing_values", "n", "n_missing_values", "s", "s_missing_values",
                         "d", "d_missing_values", "t", "t_missing_values", "u"]
    assert sig["d"].dtype == tf.float64 and sig["t"].dtype == tf.int64 and sig["s"].dtype == tf.string
    (raw,) = list(di._generate_data(profileset=metas, batch_size=4))
    assert list(raw) == ["f", "n", "s", "d", "t", "u", "f_missing_values", "n_missing_values",
                         "s_missing_values", "d_missing_values", "t_missing_values"]
    (batch,) = batches_of(di, metas, 4)
    assert batch["f"].tolist() == [1.5, 0.0, 0.0, 2.0] and batch["f_missing_values"].tolist() == [0, 1, 2, 0]
    assert batch["n"].tolist() == [1, 0, 3, 4] and batch["n_missing_values"].tolist() == [0, 1, 0, 0]
    assert batch["s"].tolist() == [b"x", "\ufffd".encode(), "\ufffd".encode(), b"y"]
    assert batch["s_missing_values"].tolist() == [0, 1, 2, 0]
    assert batch["d"].tolist() == [86400.0, 0.0, 1.5, 1609459200.0] and batch["d_missing_values"].tolist() == [0, 1, 0, 0]
    assert batch["t"].tolist() == [1, 2, 0, -1] and batch["t_missing_values"].tolist() == [0, 0, 1, 0]
    assert batch["u"].tolist() == [0.0] * 4
    prepared = di._prepare_df_for_tensorflow(metas)
    assert prepared["t"].tolist() == [1.5, 2.0, 0.0, -1.5]
    assert str(di._df["d"].dtype) == "datetime64[ns]" and di._df["f"].isna().sum() == 1


def _buffers(series):
    """The arrays that hold a column's data."""
    array = series.array
    if hasattr(array, "_data") and hasattr(array, "_mask"):
        return [array._data, array._mask]
    if hasattr(array, "_ndarray"):
        return [array._ndarray]
    return [series.to_numpy()]


def test_feed_never_hands_out_the_working_frame():
    df = pd.DataFrame({
        "f": [1.5, 2.5, 3.5, 4.5], "i": [1, 2, 3, 4], "g": [0.5, np.nan, 1.5, 2.5],
        "n": pd.array([1, None, 3, 4], dtype="Int64"), "s": ["a", "b", None, "d"], "t": ["w", "x", "y", "z"],
        "d": pd.to_datetime(["2021-01-01", "2021-01-02", None, "2021-01-04"]),
    })
    di = PDI(df)
    metas = metas_for(di)
    working = {col: _buffers(di._df[col]) for col in di.columns}
    before = di._df.copy(deep=True)

    def unshared(values, name):
        # Its own memory, or a view that refuses writes.
        return not values.flags.writeable or not any(np.shares_memory(values, w) for w in working[name])

    prepared = di._prepare_df_for_tensorflow(metas)
    for col in di.columns:
        assert all(unshared(a, col) for a in _buffers(prepared[col])), col
    prepared["f"].to_numpy()[:] = -1.0
    prepared["i"].to_numpy()[:] = -1
    for col in ("f", "i", "s", "t"):
        try:
            prepared.loc[0, col] = prepared.loc[1, col]
        except ValueError:
            pass  # a read-only view

    first = [{k: v.copy() for k, v in b.items()} for b in di._generate_data(metas, 2)]
    for batch in di._generate_data(metas, 2):
        for name, values in batch.items():
            assert name not in working or unshared(values, name), name
            if values.flags.writeable:
                values[:] = values[0]
    pd.testing.assert_frame_equal(di._df, before)
    again = list(di._generate_data(metas, 2))
    for old, new in zip(first, again):
        assert all(np.array_equal(old[k], new[k]) for k in old)


def test_feed_refuses_misplaced_nan():
    di = PDI(pd.DataFrame({"f": [1.0, np.nan]}))
    metas = Metas(Meta("f", Gap("f_missing_values", [0.0, np.nan])))
    with pytest.raises(ValueError, match="must be first"):
        di._prepare_df_for_tensorflow(metas)


def test_feed_gives_each_timestamp_its_own_seconds():
    ns = np.random.default_rng(5).integers(-2 * 10**18, 4 * 10**18, 2000)
    stamps = pd.Series(ns.view("M8[ns]"))
    gap = Gap("d_missing_values", [np.datetime64("NaT", "ns")])
    with_nat = pd.concat([stamps, pd.Series([pd.NaT])], ignore_index=True)
    for values, meta in ((stamps, Meta("d")), (with_nat, Meta("d", gap))):
        di = PDI(pd.DataFrame({"d": values}))
        (batch,) = list(di._generate_data(Metas(meta), len(values)))
        assert batch["d"][: len(stamps)].tolist() == [t.timestamp() for t in stamps]


def test_codes_of_unsigned_values_beyond_the_signed_range():
    big = 2**63 + 5
    values = pd.Series(np.array([big, 5, 2**64 - 1, 2**63], dtype="uint64"))
    assert PDI._get_missing_value_representation(values, [2**64 - 1, big]).tolist() == [2, 0, 1, 0]
    assert PDI._get_missing_value_representation(values, [-1, float(2**63)]).tolist() == [0, 0, 0, 2]
    di = PDI(pd.DataFrame({"u": pd.array([big, 5, None], dtype="UInt64")}))
    metas = Metas(Meta("u", Gap("u_missing_values", [pd.NA, big])))
    (batch,) = list(di._generate_data(metas, 3))
    assert batch["u_missing_values"].tolist() == [2, 0, 1] and batch["u"].tolist() == [0, 5, 0]


def test_integers_beyond_64_bits():
    di = PDI(pd.DataFrame({"a": [1.5, 2.5, 3.5]}))
    assert di.get_quantiles(("a",), 10**20) == di.get_quantiles(("a",), 3)
    with pytest.raises(ValueError, match="^num_quantiles must be greater than 0$"):
        di.get_quantiles(("a",), -(10**20))
    metas = Metas(Meta("a"))
    gen = di._generate_data(metas, 10**20)
    with pytest.raises(ValueError, match="^Batch size 100000000000000000000 is larger than the number of rows 3$"):
        next(gen)
    assert list(di._generate_data(metas, -(10**20))) == []
    with pytest.raises(Exception, match="Batch size 100000000000000000000 is larger than the number of rows 3"):
        list(di.get_tf_dataset(metas, 10**20))


# --------------------------------------------------------- frames from tensors


def test_from_tensors_cases():
    df = pd.DataFrame({
        "my col": [1.0, np.nan, 3.0],
        "s": ["a", None, "n/a"],
        "d": pd.to_datetime(["2021-01-01", None, "2021-01-02"]),
        "t": pd.to_timedelta(["1s", "2s", None]),
    })
    di = PDI(df)
    assert di._schema["my_col"] == "Int32"
    metas = Metas(
        Meta("my_col", Gap("my_col_missing_values", [pd.NA])),
        Meta("s", Gap("s_missing_values", [pd.NA, "n/a"])),
        Meta("d", Gap("d_missing_values", [np.datetime64("NaT", "ns")])),
        Meta("t", Gap("t_missing_values", [np.timedelta64("NaT", "ns")])),
    )
    tensors = {
        "my_col": tf.constant([1, 2, 3], tf.int32), "my_col_missing_values": tf.constant([0, 1, 0]),
        "s": tf.constant([b"x", b"y", b"z"]), "s_missing_values": tf.constant([0, 1, 2]),
        "d": tf.constant([86400.0, 5.0, 1.5], tf.float64), "d_missing_values": tf.constant([0, 1, 7]),
        "t": tf.constant([90, 1, 2], tf.int64), "t_missing_values": tf.constant([0, 0, 1]),
        "extra": tf.constant([1, 2, 3]),
    }
    out = di.from_tensors(tensors, profileset=metas, spark=None)
    assert list(out.columns) == ["my col", "s", "d", "t"]
    assert [str(t) for t in out.dtypes] == ["float64", "object", "datetime64[ns]", "timedelta64[ns]"]
    assert out["my col"].iloc[0] == 1.0 and math.isnan(out["my col"].iloc[1]) and out["my col"].iloc[2] == 3.0
    # A missing text comes back with the user's own marker (None here).
    assert out["s"].iloc[0] == "x" and out["s"].iloc[1] is None and out["s"].iloc[2] == "n/a"
    assert out["d"].iloc[0] == pd.Timestamp("1970-01-02") and out["d"].isna().iloc[1]
    assert out["d"].iloc[2] == pd.Timestamp("1970-01-01 00:00:01.5")
    assert out["t"].iloc[0] == pd.Timedelta(seconds=90) and out["t"].isna().iloc[2]
    assert out.index.tolist() == [0, 1, 2]
    with pytest.raises(TypeError, match="Argument 'tensors'"):
        di.from_tensors(list(tensors.items()), metas)
    del tensors["s_missing_values"]
    with pytest.raises(KeyError, match="s_missing_values"):
        di.from_tensors(tensors, metas)


def test_from_tensors_empty_and_seconds_round_trip():
    stamps = pd.to_datetime(["2021-06-01 12:34:56.789012", "1999-12-31 23:59:59.000001"])
    di = PDI(pd.DataFrame({"d": stamps}))
    metas = Metas(Meta("d"))
    (batch,) = batches_of(di, metas, 2)
    out = di.from_tensors({"d": tf.constant(batch["d"])}, metas)
    # Float seconds carry the timestamps to within a microsecond.
    assert (out["d"] - pd.Series(stamps)).abs().max() < pd.Timedelta(1, unit="us")
    empty = di.from_tensors({"d": tf.constant([], tf.float64)}, metas)
    assert list(empty.columns) == ["d"] and len(empty) == 0


@pytest.mark.parametrize("seconds", [9214560000.0, -9214560000.0, 9223372036.5, -9223372036.0])
def test_from_tensors_reads_the_whole_nanosecond_range(seconds):
    di = PDI(pd.DataFrame({"d": pd.to_datetime(["2021-01-01"]), "t": pd.to_timedelta(["1s"])}))
    metas = Metas(Meta("d"), Meta("t"))
    out = di.from_tensors({"d": tf.constant([seconds], tf.float64), "t": tf.constant([int(seconds)], tf.int64)}, metas)
    assert out["d"].iloc[0] == pd.Timestamp(seconds, unit="s")
    assert out["t"].iloc[0] == pd.Timedelta(int(seconds), unit="s")


@pytest.mark.parametrize("seconds", [9223372037.0, -9223372037.0, 1e300])
def test_from_tensors_refuses_times_beyond_nanoseconds(seconds):
    di = PDI(pd.DataFrame({"d": pd.to_datetime(["2021-01-01"]), "t": pd.to_timedelta(["1s"])}))
    message = f"Value {seconds:f} seconds is out of bounds for nanoseconds"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        di.from_tensors({"d": tf.constant([seconds], tf.float64)}, Metas(Meta("d")))
    if abs(seconds) < 2**62:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            di.from_tensors({"t": tf.constant([int(seconds)], tf.int64)}, Metas(Meta("t")))


def test_round_trip_of_the_acceptance_frame(mixed):
    di = PDI(mixed)
    metas = metas_for(di)
    (batch,) = batches_of(di, metas, 4)
    out = di.from_tensors({k: tf.constant(v) for k, v in batch.items()}, profileset=metas)
    assert list(out.columns) == list(mixed.columns)
    assert [str(t) for t in out.dtypes] == [str(t) for t in mixed.dtypes]
    assert out["dt"].iloc[0] == mixed["dt"].iloc[0] and str(out["dt"].dt.tz) == "Europe/Paris"
    assert out["s"].tolist()[0] == "a" and out["s"].iloc[1] is None and out["b"].iloc[1] is None
    assert out["td"].tolist()[:3] == [pd.Timedelta("1s"), pd.Timedelta("2s"), pd.Timedelta("3s")]
    assert out.isna().sum().tolist() == [1, 1, 1, 1, 1, 1]


def missing_kinds(series):
    return {type(v).__name__ for v in series[series.isna()]}


def every_kind_of_column():
    """One column of every dtype the interface gives back, each with its own kind of missing value."""
    return pd.DataFrame({
        "whole": [1.0, np.nan, 3.0, 4.0],
        "nullable float": pd.array([1.0, None, 3.0, 4.0], dtype="Float64"),
        "nullable int": pd.array([1, None, 3, 4], dtype="Int64"),
        "text none": ["a", None, "b", "a"],
        "text nan": ["a", "b", np.nan, "a"],
        "text na": [pd.NA, "b", "b", "a"],
        "text nat": ["a", "b", "c", pd.NaT],
        "string": pd.array(["a", None, "b", "a"], dtype="string"),
        "flag": [True, None, False, True],
        "category": pd.Categorical(["lo", np.nan, "hi", "lo"], categories=["hi", "mid", "lo"], ordered=True),
        "int category": pd.Categorical([10, 2, None, 10]),
        "bool category": pd.Categorical([True, False, None, True]),
        "when": pd.to_datetime(["2021-01-01 00:00:00", None, "2021-01-02 03:04:05", "1969-12-31 00:00:00"]),
        "zoned": pd.to_datetime(["2021-01-01 00:00", None, "2021-07-02 00:00", "2021-03-28 03:30"]).tz_localize("Europe/Paris"),
        "span": pd.to_timedelta(["1s", None, "3h", "-2s"]),
    })


def test_from_tensors_gives_back_dtypes_categories_and_missing_markers():
    frame = every_kind_of_column()
    di = PDI(frame)
    metas = metas_for(di)
    (batch,) = batches_of(di, metas, 4)
    out = di.from_tensors({k: tf.constant(v) for k, v in batch.items()}, profileset=metas)
    pd.testing.assert_frame_equal(out, frame)
    for name in frame.columns:
        assert out[name].dtype == frame[name].dtype, name
        assert missing_kinds(out[name]) == missing_kinds(frame[name]), name
    assert out["int category"].cat.categories.dtype == "int64" and out["category"].cat.ordered
    assert list(out["category"].cat.categories) == ["hi", "mid", "lo"]
    # The model is still fed the working texts, which are not always the categories' own text.
    assert di._schema["int_category"] == "string" and batch["int_category"].tolist()[0] == b"10.0"


@pytest.mark.parametrize("values, kinds", [
    (["a", None, np.nan, "b"], {"NoneType"}),  # the first marker the column holds
    (["a", np.nan, None, "b"], {"float"}),
    ([dt.date(2021, 1, 1), None, dt.date(2021, 1, 2)], {"NoneType"}),  # values pandas tests itself
    ([1.5, "x", np.float32("nan")], {"float32"}),
])
def test_from_tensors_puts_back_the_first_missing_marker_of_an_object_column(values, kinds):
    di = PDI(pd.DataFrame({"o": values}))
    metas = metas_for(di)
    (batch,) = batches_of(di, metas, len(values))
    out = di.from_tensors({k: tf.constant(v) for k, v in batch.items()}, profileset=metas)
    assert out["o"].dtype == object and missing_kinds(out["o"]) == kinds


def test_acceptance_frame_with_inferred_metas(mixed):
    meta = pytest.importorskip("vantorel3.meta")
    di = PDI(mixed)
    collection = meta.MetaCollection.from_frameport(di)
    sig = di._get_tf_signature(profileset=collection, batch_size=2)
    assert sig["n_i_missing_values"] == tf.TensorSpec((2,), tf.int32)
    batches = list(di.get_tf_dataset(profileset=collection, batch_size=2))
    assert len(batches) == 2
    tensors = {k: tf.concat([b[k] for b in batches], 0) for k in batches[0]}
    out = di.from_tensors(tensors, profileset=collection)
    assert [str(t) for t in out.dtypes] == [str(t) for t in mixed.dtypes]
    assert out.isna().sum().tolist() == [1, 1, 1, 1, 1, 1]
    assert out["s"].iloc[0] == "a" and out["dt"].iloc[0] == mixed["dt"].iloc[0]


def test_infinities_are_listed_apart_from_the_numbers_of_a_float_column():
    frame = pd.DataFrame({"x": [1.0, math.inf, 2.0, -math.inf, math.inf, np.nan, 3.0, 2.0],
                          "n": pd.array([1.5, math.inf, None, 2.5, 1.5, 1.5, 2.5, 1.5], dtype="Float64"),
                          "plain": np.arange(8.0) + 0.5})
    di = PDI(frame)
    assert di.missing_values_column_map["x"][1:] == [math.inf, -math.inf]
    assert di.missing_values_column_map["n"][1:] == [math.inf] and len(di.missing_values_column_map["plain"]) == 1
    assert di.get_categories("x") == [1.0, 2.0, 3.0] and di.get_min_value("x") == 1.0
    assert di.get_missing_value_count("x") == 4 and di.get_unique_missing_values("x")[1:] == [math.inf, -math.inf]
    assert di.get_quantiles(("x", "n"), 3) == {"x": [1.0, 2.0, 3.0], "n": [1.5, 1.5, 2.5]}
    # Shares among the numbers, as a categorical override reads them.
    assert di.get_frequencies("x") == [0.25, 0.5, 0.25] and di.get_frequencies("n") == [2 / 3, 1 / 3]


def test_duration_categories_are_the_whole_seconds_fed():
    spans = pd.to_timedelta([5, 10, 5.4, -1.5, None, 10], unit="s")
    di = PDI(pd.DataFrame({"d": spans}))
    # 5.4 s is fed as 5 and -1.5 s as -1, as the int64 tensors take them.
    assert di.get_categories("d") == [5, 10, -1] and di.get_nunique("d") == 3
    assert di.get_frequencies("d") == [0.4, 0.4, 0.2]
    assert di.get_min_value("d") == -1.5
