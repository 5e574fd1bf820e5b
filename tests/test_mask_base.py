"""The mask base over pandas: missing values, output types, the native loop and its kernels."""
import pickle
import random

import numpy as np
import pandas as pd
import pytest

from vantorel3.mask import (
    BucketingMask,
    CryptographicHashingMask,
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
    Mask,
    RedactionMask,
    ReplacementMask,
    TimeExtractionMask,
)
from vantorel3.mask import veilloop

FPE_KEY = "EF4359D8D580AA4F7F036D6F04FC6A94"
FPE_TWEAK = "D8E7920AFA330A73"
AES_KEY = "0123456789abcdef0123456789abcdef"
SALT = "a-salt-that-is-long-enough-for-the-mask"
HMAC_SEED = "an-hmac-key-that-is-long-enough-1234"


def test_loop_calls_hook_with_exogenous_values_and_skips_missing():
    calls = []

    def hook(val, *args):
        calls.append((val, args))
        return f"{val}-{args}"

    values = np.array(["a", None, "c"], dtype=object)
    out = veilloop.apply(hook, values, np.array([False, True, False]), [np.array([1, 2, 3], dtype=object)])
    assert list(out) == ["a-(1,)", None, "c-(3,)"]
    assert calls == [("a", (1,)), ("c", (3,))]
    with pytest.raises(ZeroDivisionError):
        veilloop.apply(lambda v: 1 / 0, np.array([1], dtype=object), None, [])


@pytest.mark.parametrize(
    "mask, value",
    [
        (RedactionMask(columns=["c"], replacement_value="*"), "secret"),
        (ReplacementMask(columns=["c"], replacement_value="X"), "secret"),
        (FormatPreservingEncryptionMask(columns=["c"], key=FPE_KEY, tweak=FPE_TWEAK), "secret"),
        (DeterministicEncryptionMask(columns=["c"], key=AES_KEY), "secret"),
        (FormatPreservingHashingMask(columns=["c"], salt=SALT), "secret"),
        (CryptographicHashingMask(columns=["c"], seed=HMAC_SEED), "secret"),
        (BucketingMask(columns=["c"], bucket_size=10, lower_bound=0, upper_bound=100), 42),
        (DateShiftMask(columns=["c"], maintain_diff=True, seed=1), pd.Timestamp("2024-01-01")),
        (TimeExtractionMask(columns=["c"], time_part="YEAR"), pd.Timestamp("2024-01-01")),
    ],
    ids=lambda x: type(x).__name__ if isinstance(x, Mask) else None,
)
@pytest.mark.parametrize("missing", [None, np.nan, pd.NaT, pd.NA])
def test_missing_values_pass_through_every_mask(mask, value, missing):
    df = pd.DataFrame({"c": pd.Series([value, missing, value], dtype=object), "other": [1, 2, 3]})
    masked = mask.transform(df)
    assert pd.isna(masked["c"].iloc[1])
    assert not pd.isna(masked["c"].iloc[0])
    assert masked["other"].tolist() == [1, 2, 3]
    back = mask.inverse_transform(masked)
    assert pd.isna(back["c"].iloc[1])


def test_transform_leaves_the_input_frame_and_other_columns_alone():
    df = pd.DataFrame({"a": ["abcdef", "xy"], "b": ["keep", "me"]}, index=[10, 20])
    masked = RedactionMask(columns=["a"], replacement_value="*", portion=0.5).transform(df)
    assert masked["a"].tolist() == ["***def", "*y"]
    assert masked.index.tolist() == [10, 20]
    assert masked["b"].tolist() == ["keep", "me"]
    assert df["a"].tolist() == ["abcdef", "xy"]


def test_a_refused_value_raises_without_changing_the_frame():
    df = pd.DataFrame({"a": ["fine", 3, "also"]})
    with pytest.raises(TypeError, match="Argument 'val' has incorrect type"):
        RedactionMask(columns=["a"]).transform(df)
    assert df["a"].tolist() == ["fine", 3, "also"]


def test_unknown_column_is_a_key_error():
    with pytest.raises(KeyError):
        RedactionMask(columns=["nope"]).transform(pd.DataFrame({"a": ["x"]}))


def test_output_types():
    df = pd.DataFrame(
        {
            "n": [1.5, 20.0, np.nan],
            "t": pd.to_datetime(["2024-01-01", "2024-03-05 13:45:30", None], format="ISO8601"),
            "s": ["ab", "cd", None],
        }
    )
    assert BucketingMask(columns=["n"], bucket_size=10, lower_bound=0, upper_bound=100).transform(df)["n"].dtype == object
    hours = TimeExtractionMask(columns=["t"], time_part="HOUR_OF_DAY").transform(df)["t"]
    assert hours.dtype == pd.Int64Dtype() and hours.tolist()[:2] == [0, 13] and hours.isna().tolist() == [False, False, True]
    shifted = DateShiftMask(columns=["t"], maintain_diff=True, seed=5).transform(df)["t"]
    assert shifted.dtype == df["t"].dtype and shifted.isna().tolist() == [False, False, True]
    hashed = CryptographicHashingMask(columns=["s"], seed=HMAC_SEED).transform(df)["s"]
    assert hashed.iloc[2] is None and len(hashed.iloc[0]) == 64


def test_mask_without_inverse_hands_the_frame_back():
    df = pd.DataFrame({"a": ["abc"]})
    mask = RedactionMask(columns=["a"])
    assert mask.inverse_transform(df) is df


class _Shouting(RedactionMask):
    def _mask(self, val, *args):
        return val.upper()


class _OddBuckets(BucketingMask):
    def _transform_global(self, val):
        return "odd"


class _FloatHours(TimeExtractionMask):
    @property
    def pd_output_type(self):
        return "float64"


def test_masks_with_a_column_kernel_use_it():
    kernels = [
        RedactionMask(columns=["a"]),
        ReplacementMask(columns=["a"], replacement_value="x"),
        BucketingMask(columns=["a"], bucket_size=1, lower_bound=0, upper_bound=5),
        DateShiftMask(columns=["a"]),
        TimeExtractionMask(columns=["a"], time_part="YEAR"),
    ]
    assert all(mask._kernel() is not None for mask in kernels)
    assert CryptographicHashingMask(columns=["a"])._kernel() is None


def test_overridden_hooks_are_honoured_instead_of_the_native_kernel():
    stamps = pd.DataFrame({"t": pd.to_datetime(["2024-01-01 05:00", None])})
    hours = _FloatHours(columns=["t"], time_part="HOUR_OF_DAY").transform(stamps)["t"]
    assert hours.dtype == "float64" and hours.iloc[0] == 5.0 and np.isnan(hours.iloc[1])
    df = pd.DataFrame({"a": ["abc", None]})
    assert _Shouting(columns=["a"])._kernel() is None and _FloatHours(columns=["t"], time_part="YEAR")._kernel() is None
    assert _Shouting(columns=["a"]).transform(df)["a"].tolist() == ["ABC", None]
    nums = pd.DataFrame({"n": [1.0, 2.0]})
    assert _OddBuckets(columns=["n"], bucket_size=1, lower_bound=0, upper_bound=5).transform(nums)["n"].tolist() == ["odd", "odd"]


@pytest.mark.parametrize(
    "mask",
    [
        BucketingMask(columns=["n"], bucket_size=10, lower_bound=0, upper_bound=100),
        BucketingMask(columns=["n"], bucket_size=0.1, lower_bound=-0.3, upper_bound=1.0),
        BucketingMask(columns=["n"], bucket_size=2.5, lower_bound=-7, upper_bound=13.3),
        BucketingMask(columns=["n"], bucket_size=0.7, lower_bound=-1, upper_bound=1e300),
        BucketingMask(
            columns=["n"],
            bucket_config=[
                {"min": float("-inf"), "max": 0.5, "replacement_value": "low"},
                {"min": 0.5, "max": float("inf")},
                {"min": 2.5, "max": 1},
            ],
        ),
    ],
    ids=["int", "float", "mixed", "huge-bound", "custom"],
)
def test_bucketing_kernel_matches_the_hook(mask):
    rng = np.random.default_rng(7)
    floats = np.concatenate([rng.normal(0.5, 30, 3000).round(3), [np.nan, -0.3, 0.1, 0.3, 1.0, 100, np.inf, -np.inf, 2.0**60]])
    for column in (floats, rng.integers(-200, 200, 3000), np.arange(10, dtype=np.uint8)):
        df = pd.DataFrame({"n": column})
        expected = [v if pd.isna(v) else mask._mask(v) for v in df["n"].to_numpy(dtype=object)]
        got = mask.transform(df)["n"].tolist()
        assert [(e, g) for e, g in zip(expected, got) if not (e == g or (pd.isna(e) and pd.isna(g)))] == []


@pytest.mark.parametrize("tz", [None, "Europe/Paris"])
def test_datetime_kernels_match_the_hooks(tz):
    stamps = pd.Series(pd.date_range("1999-12-25", periods=400, freq="37h")).dt.tz_localize(tz)
    stamps = stamps.copy()
    stamps.iloc[3] = pd.NaT
    df = pd.DataFrame({"t": stamps, "e": np.arange(400) % 7 * 10**12, "name": [f"entité {i % 5}" for i in range(400)]})
    for part in ["YEAR", "MONTH", "DAY_OF_MONTH", "DAY_OF_WEEK", "WEEK_OF_YEAR", "HOUR_OF_DAY", "MICROSECOND_OF_SECOND"]:
        mask = TimeExtractionMask(columns=["t"], time_part=part)
        expected = [None if pd.isna(v) else mask._mask(v) for v in stamps]
        got = mask.transform(df)["t"]
        assert [None if pd.isna(v) else v for v in got] == expected
    for mask in (DateShiftMask(columns=["t"], maintain_diff=True, seed=9),
                 DateShiftMask(columns=["t"], maintain_diff=True, entity_col="e", seed=9),
                 DateShiftMask(columns=["t"], maintain_diff=True, entity_col="name", seed=2**70 + 3,
                               lower_bound_days=-1000, upper_bound_days=70000),
                 DateShiftMask(columns=["t"], maintain_diff=True, entity_col="e", seed=None)):
        got = mask.transform(df)["t"]
        after_kernel = random.random()
        expected = [v if pd.isna(v) else mask._mask(v, e) for v, e in zip(stamps, df[mask.entity_col or "e"])]
        after_hook = random.random()
        assert got.tolist() == expected
        if mask.entity_col:  # the generator ends where masking value by value leaves it
            assert after_kernel == after_hook


def test_date_shift_default_mode_draws_within_bounds():
    df = pd.DataFrame({"t": pd.date_range("2024-01-01", periods=2000, freq="h")})
    shift = DateShiftMask(columns=["t"], lower_bound_days=3, upper_bound_days=4).transform(df)["t"] - df["t"]
    assert set(shift.dt.days) == {3, 4}


@pytest.mark.parametrize(
    "mask, secret",
    [
        (FormatPreservingEncryptionMask(columns=["c"], key=FPE_KEY, tweak=FPE_TWEAK), FPE_KEY),
        (DeterministicEncryptionMask(columns=["c"], key=AES_KEY), AES_KEY),
        (FormatPreservingHashingMask(columns=["c"], salt=SALT), SALT),
        (CryptographicHashingMask(columns=["c"], seed=HMAC_SEED), HMAC_SEED),
    ],
)
def test_secrets_stay_out_of_repr_and_str_but_travel_with_the_mask(mask, secret):
    assert secret not in repr(mask) and secret not in str(mask)
    clone = pickle.loads(pickle.dumps(mask))
    assert secret in (getattr(clone, "key", None), getattr(clone, "salt", None), getattr(clone, "seed", None))
    assert clone._mask("ab") == mask._mask("ab")


def test_secret_stays_out_of_a_refusal():
    with pytest.raises(Exception) as info:
        DeterministicEncryptionMask(columns=["c"], key="k" * 31 + "SECRET")._mask("ab")
    assert "SECRET" not in str(info.value)
    with pytest.raises(Exception) as info:
        CryptographicHashingMask(columns=["c"], seed="SECRET")
    assert "SECRET" not in str(info.value)
