"""The datetime transformer: calendar parts, construction checks, calls and
configs."""
from datetime import datetime

import numpy as np
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.meta import AffineMeta, CategoricalMeta, ConstantMeta, DatetimeMeta
from vantorel3.transformer import (
    CategoricalTransformer,
    DatetimeTransformer,
    PassThroughTransformer,
    QuantileTransformer,
)

PARTS = ["hour", "dow", "day", "month", "year"]
EPOCH = datetime(1970, 1, 1)


def seconds(*when):
    return int((datetime(*when) - EPOCH).total_seconds())


def quantile(name="ts", inverse=False):
    return QuantileTransformer(name, inverse, np.array([-1e11, 0.0, 1e10]), np.array([0.0, 0.5, 1.0]), tf.float64)


def raw_parts(stamps, dtype):
    """The five parts as published, read through pass-through sub-transformers."""
    subs = [quantile()] + [PassThroughTransformer(p, tf.int32) for p in PARTS]
    t = DatetimeTransformer("ts", False, tf.float64, {p: p for p in PARTS}, subs)
    out = t.call({"ts": tf.constant(stamps, dtype)})
    return [[int(out[p].numpy()[i]) for p in PARTS] for i in range(len(stamps))]


CASES = [
    (0, [0, 3, 1, 1, 1970]),
    (-1, [23, 2, 31, 12, 1969]),
    (86400 - 1, [23, 3, 1, 1, 1970]),
    (86400, [0, 4, 2, 1, 1970]),
    (seconds(2000, 2, 29), [0, 1, 29, 2, 2000]),
    (seconds(2000, 3, 1), [0, 2, 1, 3, 2000]),
    (seconds(2100, 2, 28), [0, 6, 28, 2, 2100]),
    (seconds(2100, 3, 1), [0, 0, 1, 3, 2100]),
    (seconds(2023, 12, 31, 12, 30), [12, 6, 31, 12, 2023]),
    (seconds(1900, 3, 1), [0, 3, 1, 3, 1900]),
    (seconds(1, 1, 1), [0, 0, 1, 1, 1]),
    # 0000-01-01: 366 days (year 0 is a leap year) before 0001-01-01
    (seconds(1, 1, 1) - 366 * 86400, [0, 5, 1, 1, 0]),
]


@pytest.mark.parametrize("dtype", [tf.int64, tf.float64])
def test_calendar_parts(dtype):
    assert raw_parts([stamp for stamp, _ in CASES], dtype) == [expected for _, expected in CASES]


def test_calendar_parts_agree_with_numpy_calendar():
    stamps = np.random.default_rng(3).integers(-60_000_000_000, 60_000_000_000, 2000)
    when = stamps.astype("M8[s]")
    days = when.astype("M8[D]")
    months = when.astype("M8[M]")
    years = when.astype("M8[Y]")
    expected = np.stack([
        (when - days).astype(np.int64) // 3600,
        (days.astype(np.int64) + 3) % 7,
        (days - months).astype(np.int64) + 1,
        (months - years).astype(np.int64) + 1,
        years.astype(np.int64) + 1970,
    ], axis=1).tolist()
    assert raw_parts(stamps, tf.int64) == expected
    assert raw_parts(stamps.astype(np.float64), tf.float64) == expected


def test_fractional_seconds_floor():
    assert raw_parts([86400 - 0.1, -0.5], tf.float64) == raw_parts([86400 - 1, -1], tf.int64)


def stepwise_parts(stamps, dtype):
    """The parts by the calendar arithmetic written out step by step: the
    second of the day by floormod, civil-from-days in 32-bit integers."""
    s = tf.constant(stamps, dtype)
    fdiv = tf.math.floordiv
    days = tf.cast(fdiv(s, 86400), tf.int32)
    time = tf.cast(tf.math.floormod(s, 86400), tf.int32)
    days_base = days + 719468
    era = fdiv(days_base, 146097)
    doe = tf.math.floormod(days_base, 146097)
    yoe = fdiv(doe - fdiv(doe, 1460) + fdiv(doe, 36524) - fdiv(doe, 146096), 365)
    doy = doe - (365 * yoe + fdiv(yoe, 4) - fdiv(yoe, 100))
    march_based = fdiv(5 * doy + 2, 153)
    early = fdiv(march_based, 10)
    parts = [fdiv(time, 3600), tf.math.floormod(days + 3, 7), doy - fdiv(153 * march_based + 2, 5) + 1,
             march_based + 3 - 12 * early, yoe + era * 400 + early]
    return np.stack([p.numpy() for p in parts], axis=1).tolist()


def test_calendar_parts_match_the_stepwise_arithmetic_everywhere():
    # Around midnights (also of day counts beyond 32 bits), tiny and huge
    # magnitudes, both signs and the non-finite values.
    rng = np.random.default_rng(8)
    midnights = rng.integers(-(2**32), 2**32, 400).astype(np.float64) * 86400
    near = (midnights[:, None] + np.array([-1e-3, -1e-7, 0.0, 1e-7, 1e-3, 3599.5, -3600.25])).ravel()
    stamps = np.concatenate([near, np.nextafter(near, np.inf), np.nextafter(near, -np.inf),
                             rng.uniform(-(2.0**52), 2.0**52, 500), rng.normal(0, 1e9, 500),
                             [0.0, -0.0, 1e-20, -1e-20, 1e-300, -1e-300, np.nan, np.inf, -np.inf]])
    assert raw_parts(stamps, tf.float64) == stepwise_parts(stamps, tf.float64)
    whole = np.concatenate([rng.integers(-(2**62), 2**62, 500), [0, -1, 2**63 - 1, -(2**63)]])
    assert raw_parts(whole, tf.int64) == stepwise_parts(whole, tf.int64)


# ------------------------------------------------------------- from_meta


def part(name, cats):
    if len(cats) == 1:
        return ConstantMeta(name=name, observed_dtype=ColumnType.INTEGER, categories=list(cats))
    return CategoricalMeta(name=name, observed_dtype=ColumnType.INTEGER, categories=list(cats),
                           frequencies=[1 / len(cats)] * len(cats))


def meta(hour=range(24), year=range(2000, 2030), constant=False, date=False):
    one = (lambda cats: cats[:1]) if constant else (lambda cats: cats)
    return DatetimeMeta(
        name="ts",
        observed_dtype=ColumnType.DATE if date else ColumnType.DATETIME,
        unix_meta=AffineMeta(name="ts", observed_dtype=ColumnType.DOUBLE, quantiles=[0.0, 2e9]),
        hour_meta=None if hour is None else part("ts_hour", one(list(hour))),
        dow_meta=part("ts_dow", one(list(range(7)))),
        day_meta=part("ts_day", one(list(range(1, 32)))),
        month_meta=part("ts_month", one(list(range(1, 13)))),
        year_meta=part("ts_year", one(list(year))),
    )


def test_from_meta_forward():
    t = DatetimeTransformer.from_meta(meta(), False)
    assert list(t.exogenous_features) == PARTS and t.features == ["ts"] + [f"ts_{p}" for p in PARTS]
    assert [type(s) for s in t.sub_transformers] == [QuantileTransformer] + [CategoricalTransformer] * 5
    assert [s.name for s in t.sub_transformers][:2] == ["QuantileTransformer_ts", "CategoricalTransformer_ts_hour"]
    assert (t.name, t.dtype, t.columns) == ("DatetimeTransformer_ts", "float64", ["ts"])

    date = DatetimeTransformer.from_meta(meta(hour=None, date=True), False)
    assert list(date.exogenous_features) == PARTS[1:] and len(date.sub_transformers) == 5 and date.dtype == "int64"
    no_year = DatetimeTransformer.from_meta(meta(year=[2020]), False)
    assert "year" not in no_year.exogenous_features and "ts_year" not in no_year.features
    still = DatetimeTransformer.from_meta(meta(constant=True), False)
    assert still.exogenous_features == {} and still.features == ["ts"] and len(still.sub_transformers) == 1


def test_from_meta_inverse():
    t = DatetimeTransformer.from_meta(meta(), True)
    assert t.exogenous_features == {} and t.features == ["ts"] and t.name == "DatetimeTransformer_ts"
    assert [type(s) for s in t.sub_transformers] == [QuantileTransformer]
    with pytest.raises(ValueError, match="unix_meta is a required property"):
        DatetimeTransformer.from_meta(DatetimeMeta(name="ts", observed_dtype=ColumnType.DATETIME), False)


# --------------------------------------------------------- construction


def test_constructor_checks():
    with pytest.raises(AssertionError) as info:
        DatetimeTransformer("ts", False, tf.float64, {})
    assert str(info.value) == ("DatetimeTransformer was not created with the correct number of sub_transformers, "
                               "0, for the number of features to process, 1.")
    with pytest.raises(AssertionError) as info:
        DatetimeTransformer("ts", False, tf.float64, {"hour": "x", "dow": "x"}, [quantile()] * 3)
    assert str(info.value) == ("Values in exogenous_features ['x', 'x'] are not unique. "
                               "Please ensure unique feature names are provided.")
    with pytest.raises(AssertionError) as info:
        DatetimeTransformer("ts", True, tf.float64, None, [quantile(inverse=True)] * 2)
    assert str(info.value) == ("DatetimeTransformer should only be created with a single sub_transformer for the "
                               "inverse call. Was created with 2.")
    with pytest.raises(AssertionError, match="Was created with 1"):
        DatetimeTransformer("ts", True, tf.float64, None, [PassThroughTransformer("ts", tf.float64)])

    dropped = DatetimeTransformer("ts", True, tf.float64, {"hour": "h"}, [quantile(inverse=True)])
    assert dropped.features == ["ts"] and dropped.get_config()["exogenous_features"] == {}
    empty = {}
    assert DatetimeTransformer("ts", False, tf.float64, empty, [quantile()]).exogenous_features is not empty

    class Sub(dict):
        pass

    with pytest.raises(TypeError, match=r"Argument 'exogenous_features' has incorrect type \(expected dict, got Sub"):
        DatetimeTransformer("ts", False, tf.float64, Sub(), [quantile()])


# -------------------------------------------------------------------- call


def test_forward_call_updates_the_dictionary():
    t = DatetimeTransformer.from_meta(meta(), False)
    other = tf.constant([7, 8])
    xs = {"ts": tf.constant([seconds(2020, 5, 17, 13), seconds(2021, 1, 1)], tf.float64), "o": other}
    out = t(dict(xs))
    direct = t.call(xs)
    assert direct is xs and xs["o"] is other
    assert list(out) == ["ts", "o"] + [f"ts_{p}" for p in PARTS]
    assert out["ts"].dtype == tf.float32 and out["ts"].shape == (2,)
    hot = {p: out[f"ts_{p}"].numpy().argmax(axis=1).tolist() for p in PARTS}
    # slot i + 1 stands for category i
    assert hot == {"hour": [14, 1], "dow": [7, 5], "day": [17, 1], "month": [5, 1], "year": [21, 22]}


def test_inverse_call_returns_the_column_alone():
    t = DatetimeTransformer.from_meta(meta(), True)
    xs = {"ts": tf.constant([0.0], tf.float32), "ts_hour": tf.constant([3]), "o": tf.constant([1])}
    out = t.call(xs)
    assert list(out) == ["ts"] and out["ts"].dtype == tf.float64
    assert list(xs) == ["ts", "ts_hour", "o"] and xs["ts"] is out["ts"]
    assert np.isclose(out["ts"].numpy()[0], 1e9)


def test_unknown_part_fails_before_anything_is_merged():
    t = DatetimeTransformer("ts", False, tf.float64, {"hour": "h", "minute": "m"}, [quantile()] * 3)
    xs = {"ts": tf.constant([0.0], tf.float64)}
    with pytest.raises(KeyError, match="minute"):
        t.call(xs)
    assert list(xs) == ["ts"]
    with pytest.raises(KeyError, match="'ts'"):
        t.call({"x": tf.constant([0.0])})


def test_long_part_metas_look_up_their_64_bit_keys():
    m = meta()
    m.set_dow_meta(CategoricalMeta(name="ts_dow", observed_dtype=ColumnType.LONG, categories=list(range(7)),
                                   frequencies=[1 / 7] * 7))
    t = DatetimeTransformer.from_meta(m, False)
    out = t({"ts": tf.constant([0.0], tf.float64)})
    assert out["ts_dow"].numpy().argmax(axis=1).tolist() == [4]  # Thursday, 3, in slot 4


def test_config_round_trip():
    t = DatetimeTransformer.from_meta(meta(), False)
    config = t.get_config()
    assert config["exogenous_features"] == t.exogenous_features
    assert config["exogenous_features"] is not t.exogenous_features
    r = DatetimeTransformer.from_dict(config, False)
    assert r.exogenous_features == t.exogenous_features and r.name == t.name
    assert [type(s) for s in r.sub_transformers] == [type(s) for s in t.sub_transformers]
    with pytest.raises(AssertionError, match="single sub_transformer"):
        DatetimeTransformer.from_dict(config, True)
    inverse = DatetimeTransformer.from_meta(meta(), True).get_config()
    assert DatetimeTransformer.from_dict(inverse, False).features == ["ts"]
    for missing in ("sub_transformers", "col", "dtype", "exogenous_features"):
        with pytest.raises(KeyError, match=missing):
            DatetimeTransformer.from_dict({k: v for k, v in config.items() if k != missing}, False)
