import math

import numpy as np
import pandas as pd
import pytest

from vantorel3 import ColumnType
from vantorel3.frameport import PandasDataInterface
from vantorel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MetaFactory,
    MissingValueMeta,
)

N = 40


def factory(df, num_quantiles=10, min_num_unique=5, interface=PandasDataInterface):
    return MetaFactory(frameport=interface(df), num_quantiles=num_quantiles, min_num_unique=min_num_unique)


def metas_of(df, overrides=None, **kw):
    f = factory(df, **kw)
    return {m.name: m for m in f.get_metas(overrides)}, f


def test_arguments_are_checked():
    fp = PandasDataInterface(pd.DataFrame({"a": [1, 2]}))
    with pytest.raises(TypeError, match="Argument 'num_quantiles' has incorrect type"):
        MetaFactory(fp, 10.0, 5)
    with pytest.raises(TypeError, match="Argument 'min_num_unique' has incorrect type"):
        MetaFactory(fp, 10, True)
    f = MetaFactory(fp, 10, 5)
    assert f._continuous_meta_columns is None
    with pytest.raises(TypeError, match="Argument 'meta_overrides' has incorrect type"):
        f.get_metas(({"name": "a", "type": "AffineMeta"},))
    with pytest.raises(TypeError, match="Argument 'column_name'"):
        f._infer_meta(ColumnType.LONG, 1)
    with pytest.raises(TypeError, match="Argument 'exogenous_features'"):
        f.extract_exogenous_datetime_features("a", ("hour",))


@pytest.mark.parametrize(
    "values, kind",
    [
        (list(range(5)) * 8, AffineMeta),  # exactly min_num_unique distinct values
        (list(range(4)) * 10, CategoricalMeta),
        ([3] * N, ConstantMeta),
        (np.linspace(0, 1, N), AffineMeta),
        ([True, False] * 20, BooleanMeta),
        ([True] * N, ConstantMeta),
        (["a", "b", "c"] * 13 + ["d"], CategoricalMeta),
    ],
)
def test_inferred_kind(values, kind):
    metas, _ = metas_of(pd.DataFrame({"c": values}))
    assert type(metas["c"]) is kind
    assert metas["c"].gapprofile is None


def test_intervals_only_for_distinct_present_integers():
    df = pd.DataFrame(
        {
            "seq": np.arange(N) * 3 + 7,
            "repeated": np.r_[np.arange(N - 1), [0]],
            "holey": pd.array([None] + list(range(1, N)), dtype="Int64"),
            "floats": np.arange(N) + 0.5,
        }
    )
    metas, f = metas_of(df)
    assert metas["seq"].intervals == [3] and metas["seq"].min_value == 7
    for name in ("repeated", "holey", "floats"):
        assert type(metas[name]) is AffineMeta
        assert metas[name].intervals is None and metas[name].min_value is None
    assert f._continuous_meta_columns == ("seq", "repeated", "holey", "floats")
    assert len(metas["seq"].quantiles) == 10


def test_missing_value_metas():
    df = pd.DataFrame(
        {
            "f": [math.nan] * 10 + list(np.linspace(0, 1, N - 10)),
            "s": [None] * 4 + ["x"] * (N - 4),
            "b": [None, True] * 20,
        }
    )
    metas, _ = metas_of(df)
    gap = metas["f"].gapprofile
    assert isinstance(gap, MissingValueMeta)
    assert gap.name == "f_missing_values"
    assert gap.missing_value_indices == [1] and gap.frequencies == [1.0]
    assert math.isnan(gap.possible_missing_values[0])
    assert gap.proportion_missing == 0.25
    # One present value and some missing rows: a constant with its missing values.
    assert type(metas["s"]) is ConstantMeta and metas["s"].categories == ["x"]
    assert metas["s"].gapprofile.possible_missing_values == [pd.NA]
    assert metas["s"].gapprofile.proportion_missing == 0.1
    assert type(metas["b"]) is ConstantMeta and metas["b"].categories == [True]


def test_two_kinds_of_missing_value():
    # The data interface moves a heavily repeated value into the missing values.
    values = [math.nan] * 4 + [1.5] * 24 + list(np.linspace(2, 3, N - 28))
    metas, _ = metas_of(pd.DataFrame({"f": values}))
    gap = metas["f"].gapprofile
    assert gap.missing_value_indices == [1, 2]
    assert math.isnan(gap.possible_missing_values[0]) and gap.possible_missing_values[1] == 1.5
    assert gap.frequencies == [4 / 28, 24 / 28]
    assert gap.proportion_missing == 28 / N


def test_indicator_name_avoids_existing_columns():
    df = pd.DataFrame({"f": [math.nan, 1.0, 2.0] * 10, "f_missing_values": np.arange(30.0)})
    metas, _ = metas_of(df)
    assert metas["f"].gapprofile.name == "f_missing_values_1"


@pytest.mark.parametrize(
    "values, dtype, category",
    [
        ([math.nan] * N, "float64", None),
        ([None] * N, "object", None),
        (pd.array([None] * N, dtype="string"), None, None),
        (pd.array([None] * N, dtype="boolean"), None, False),
        (pd.array([None] * N, dtype="Int64"), None, 0),
        (pd.Series([pd.NaT] * N, dtype="datetime64[ns]"), None, 0.0),
    ],
)
def test_column_without_present_values(values, dtype, category):
    df = pd.DataFrame({"c": pd.Series(values, dtype=dtype), "x": np.arange(N)})
    metas, f = metas_of(df)
    meta = metas["c"]
    assert type(meta) is ConstantMeta
    if category is not None:
        assert meta.categories == [category]
    assert len(meta.categories) == 1
    assert meta.gapprofile.proportion_missing == 1.0
    assert meta.gapprofile.missing_value_indices == [1]
    assert f._continuous_meta_columns == ("x",)


def test_no_overrides_forms_agree():
    df = pd.DataFrame({"a": np.arange(N), "b": ["x", "y"] * 20})
    configs = []
    for args in ((), (None,), ([],)):
        f = factory(df)
        configs.append([m.get_config() for m in f.get_metas(*args)])
    assert configs[0] == configs[1] == configs[2]


def test_overrides():
    df = pd.DataFrame({"f": np.linspace(0, 1, N) // 0.25, "i": [1, 2] * 20, "s": ["x", "y"] * 20})
    overrides = [
        {"name": "f", "type": "CategoricalMeta"},
        {"name": "i", "type": "CategoricalMeta"},
        {"name": "i", "type": "AffineMeta", "ignored": 1},
        {"name": "s", "type": "NoSuchMeta"},
        {"name": "absent", "type": "AffineMeta"},
    ]
    metas, f = metas_of(df, overrides)
    assert list(metas) == ["f", "i", "s"]
    assert type(metas["f"]) is CategoricalMeta and metas["f"].categories == [0.0, 1.0, 2.0, 3.0, 4.0][: metas["f"].num_categories]
    assert type(metas["i"]) is AffineMeta and metas["i"].quantiles
    assert type(metas["s"]) is CategoricalMeta
    assert f._continuous_meta_columns == ("i",)
    with pytest.raises(KeyError, match="type"):
        factory(df).get_metas([{"name": "f"}])
    with pytest.raises(KeyError, match="name"):
        factory(df).get_metas([{"type": "AffineMeta"}])


def test_datetime_override_on_a_string_column():
    df = pd.DataFrame({"s": ["x", "y"] * 20})
    with pytest.raises(ValueError, match="^Unsupported observed_dtype ColumnType.STRING for DatetimeMeta.$"):
        factory(df).get_metas([{"name": "s", "type": "DatetimeMeta"}])


def test_quantiles_need_get_metas_first():
    f = factory(pd.DataFrame({"t": pd.date_range("2020-01-01", periods=N, freq="D"), "x": np.arange(N) * 1.5}))
    message = "Quantile extraction cannot occur since the _continuous_meta_columns variable has not been set in the MetaFactory."
    with pytest.raises(AttributeError, match=message):
        f._create_continuous_meta(meta_class=AffineMeta, column_name="x", observed_dtype=ColumnType.DOUBLE)
    with pytest.raises(AttributeError, match=message):
        f._create_continuous_meta(meta_class=DatetimeMeta, column_name="t", observed_dtype=ColumnType.DATETIME)
    with pytest.raises(AttributeError, match=message):
        f._create_gapprofile("x", is_continuous=True)


def test_timestamp_column():
    stamps = pd.Series(pd.date_range("2020-01-01", periods=N, freq="13h"))
    df = pd.DataFrame({"t": stamps, "u": stamps.where(np.arange(N) % 4 != 0)})
    metas, _ = metas_of(df)
    t = metas["t"]
    assert type(t) is DatetimeMeta and t.gapprofile is None
    assert t.observed_dtype is ColumnType.DATETIME
    assert t.unix_meta.observed_dtype is ColumnType.DOUBLE and t.unix_meta.intervals is None
    assert t.unix_meta.name == "t" and len(t.unix_meta.quantiles) == 10
    assert t.unix_meta.quantiles[0] == stamps[0].timestamp()
    parts = [t.hour_meta, t.dow_meta, t.day_meta, t.month_meta, t.year_meta]
    assert [p.name for p in parts] == ["t_hour", "t_dow", "t_day", "t_month", "t_year"]
    assert all(p.gapprofile is None for p in parts)
    assert set(t.dow_meta.categories) == set(range(7))
    assert type(t.year_meta) is ConstantMeta and t.year_meta.categories == [2020]
    u = metas["u"]
    assert u.gapprofile.name == "u_missing_values" and u.gapprofile.proportion_missing == 0.25
    assert u.unix_meta.gapprofile == u.gapprofile
    for p in (u.hour_meta, u.dow_meta, u.day_meta, u.month_meta, u.year_meta):
        assert p.gapprofile == u.unix_meta.gapprofile
    assert DatetimeMeta.from_dict(u.get_config()) == u


class DateInterface(PandasDataInterface):
    """Reports its column "d" as a column of dates."""

    def get_column_dtype(self, col):
        if col == "d":
            return ColumnType.DATE
        return super().get_column_dtype(col)


def test_date_column_has_no_hour_part():
    df = pd.DataFrame({"d": pd.date_range("2021-03-01", periods=N, freq="D")})
    metas, _ = metas_of(df, interface=DateInterface)
    d = metas["d"]
    assert type(d) is DatetimeMeta and d.hour_meta is None
    assert d.unix_meta.observed_dtype is ColumnType.LONG
    assert d.unix_meta.intervals == [86400] and d.unix_meta.min_value == int(df["d"][0].timestamp())
    assert type(d.year_meta) is ConstantMeta
    assert d.get_config()["hour_meta"] is None


class NoColumns:
    columns = []
    num_rows = 3


def test_empty_interface():
    f = MetaFactory(NoColumns(), 10, 5)
    assert f.get_metas() == [] and f._continuous_meta_columns == ()


class StringInterface(PandasDataInterface):
    """Reports its column "s" as a text column."""

    def get_column_dtype(self, col):
        if col == "s":
            return ColumnType.STRING
        return super().get_column_dtype(col)


def test_text_column_without_present_values_gets_the_replacement_character():
    df = pd.DataFrame({"s": pd.array([None] * N, dtype="string"), "x": np.arange(N)})
    metas, _ = metas_of(df, interface=StringInterface)
    assert type(metas["s"]) is ConstantMeta and metas["s"].categories == ["\ufffd"]
    assert metas["s"].observed_dtype is ColumnType.STRING
