"""The nine masks value by value: their hooks, checks and messages."""
import datetime as dt
import inspect
import math
import pydoc
import random
import re
import string
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from pydantic import ValidationError

from vantorel3.mask import (
    BucketingMask,
    CryptographicHashingMask,
    CustomisedBucket,
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
    RedactionMask,
    ReplacementMask,
    TimeExtractionMask,
    TimePart,
)
from vantorel3.mask.masks import keyeddigestveil, shapedigestveil

ALLOWED = string.ascii_lowercase + string.ascii_uppercase + string.digits + " " + string.punctuation
FPE = dict(columns=["c"], key="EF4359D8D580AA4F7F036D6F04FC6A94", tweak="D8E7920AFA330A73")
AES_KEY = "0123456789abcdef0123456789abcdef"


def refused(build, message):
    with pytest.raises(ValidationError) as info:
        build()
    assert message in str(info.value)


# ------------------------------------------------------------ format-preserving encryption


def test_fpe_round_trip_keeps_length_and_alphabet():
    mask = FormatPreservingEncryptionMask(**FPE)
    value = "Hello, World! 2024"
    masked = mask._mask(value)
    assert len(masked) == len(value) and set(masked) <= set(ALLOWED) and masked != value
    assert mask._mask(value) == FormatPreservingEncryptionMask(**FPE)._mask(value) == masked
    assert mask._inverse_mask(masked) == value
    other_tweak = FormatPreservingEncryptionMask(**{**FPE, "tweak": "0000000000000000"})
    assert other_tweak._mask("a" * 20) != mask._mask("a" * 20)
    shuffled = FormatPreservingEncryptionMask(**FPE, alphabet=ALLOWED[::-1])
    assert shuffled._mask("abcdefghij0123456789") != mask._mask("abcdefghij0123456789")
    assert mask._inverse_mask(shuffled._mask("abcdefghij0123456789")) != "abcdefghij0123456789"


@pytest.mark.parametrize(
    "kwargs, value, message",
    [
        ({}, "x" * 29, "contains too many characters. The max number of characters is set as '2 * floor(96/log2(len(alphabet)) - 2)'"),
        ({}, "a", "Value a contains less than 2 characters"),
        ({}, "", "Value  contains less than 2 characters"),
        ({}, "é\t", "Value é\t contains characters not in ASCII"),
        ({}, "a\tb", "Value a\tb contains characters not in alphabet " + ALLOWED),
        ({}, "\t", "contains characters not in alphabet"),
        ({"alphabet": "0123456789"}, "1" * 57, "contains too many characters"),
    ],
)
def test_fpe_value_checks(kwargs, value, message):
    with pytest.raises(ValueError) as info:
        FormatPreservingEncryptionMask(**FPE, **kwargs)._mask(value)
    assert message in str(info.value)


def test_fpe_length_bounds_split_between_mask_and_cipher():
    assert len(FormatPreservingEncryptionMask(**FPE)._mask("x" * 28)) == 28
    assert len(FormatPreservingEncryptionMask(**FPE, alphabet="0123456789")._mask("1" * 56)) == 56
    binary = FormatPreservingEncryptionMask(**FPE, alphabet="01")
    binary._validate_val("1" * 65)
    with pytest.raises(ValueError, match="message length 65 is not within"):
        binary._mask("1" * 65)
    with pytest.raises(ValueError, match="message length 3 is not within"):
        FormatPreservingEncryptionMask(**FPE, min_length=5)._mask("abc")
    with pytest.raises(ValueError, match="message length 1"):
        FormatPreservingEncryptionMask(**FPE)._inverse_mask("a")
    with pytest.raises(AttributeError):
        FormatPreservingEncryptionMask(**FPE)._mask(12)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"alphabet": "abca"}, "alphabet used to create contained duplicate characters, please use a unique alphabet"),
        ({"alphabet": "ab\tc"}, "allowed alphabet characters are ascii, digits, and punctuation only '" + ALLOWED + "'"),
        ({"alphabet": "aé\té"}, "duplicate characters"),
        ({"alphabet": "a"}, "ensure this value has at least 2 characters"),
        ({"min_length": 6, "max_length": 5}, "min_length must be less than max_length"),
        ({"min_length": 0}, "greater than or equal to 1"),
        ({"key": None}, "none is not an allowed value"),
    ],
)
def test_fpe_record_checks(kwargs, message):
    refused(lambda: FormatPreservingEncryptionMask(**{**FPE, **kwargs}), message)


def test_fpe_accepts_equal_length_bounds_and_alphabets_up_to_ff3_limit():
    FormatPreservingEncryptionMask(**FPE, min_length=5, max_length=5)
    wide = FormatPreservingEncryptionMask(**FPE, alphabet=ALLOWED)
    assert wide._inverse_mask(wide._mask("~ Tilde & co ~")) == "~ Tilde & co ~"


# ----------------------------------------------------------------- deterministic encryption


def test_siv_layout_and_round_trip():
    plain = DeterministicEncryptionMask(columns=["c"], key=AES_KEY)
    tweaked = DeterministicEncryptionMask(columns=["c"], key=AES_KEY, tweak="0123456789abcdef")
    one = plain._mask("a")
    assert len(one) == 28 and one[:4].endswith("==") and one.endswith("==")
    assert len(tweaked._mask("a")) == 48
    assert len(plain._mask("€")) == 28
    for value in ["héllo wörld ✓", "x", "a" * 100]:
        assert plain._inverse_mask(plain._mask(value)) == value
        assert tweaked._inverse_mask(tweaked._mask(value)) == value
        assert len(plain._mask(value)) == 4 * math.ceil(len(value.encode()) / 3) + 24
    assert plain._mask("same") == DeterministicEncryptionMask(columns=["c"], key=AES_KEY)._mask("same")
    assert tweaked._mask("same") != plain._mask("same")
    other_tweak = DeterministicEncryptionMask(columns=["c"], key=AES_KEY, tweak="fedcba9876543210")
    assert other_tweak._inverse_mask(tweaked._mask("value")) == "value"
    assert plain._inverse_mask(tweaked._mask("value")) == "value0123456789abcdef"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, ValueError, "Value must be a string, got None"),
        (float("nan"), ValueError, "Value must be a string, got nan"),
        ("", ValueError, "Value must be at least 1 characters long, got "),
    ],
)
def test_siv_value_checks(value, error, message):
    with pytest.raises(error) as info:
        DeterministicEncryptionMask(columns=["c"], key=AES_KEY)._mask(value)
    assert str(info.value) == message


def test_siv_refusals():
    refused(lambda: DeterministicEncryptionMask(columns=["c"], key=AES_KEY, tweak="é" * 8 + "x"), "Tweak must be 16 bytes long.")
    refused(lambda: DeterministicEncryptionMask(columns=["c"], key=AES_KEY, tweak=""), "Tweak must be 16 bytes long.")
    DeterministicEncryptionMask(columns=["c"], key=AES_KEY, tweak="é" * 8)
    refused(lambda: DeterministicEncryptionMask(columns=["c"]), "field required")
    for key in ("k" * 31, "k" * 33):
        mask = DeterministicEncryptionMask(columns=["c"], key=key)
        with pytest.raises(ValueError):
            mask._mask("value")
    masked = DeterministicEncryptionMask(columns=["c"], key=AES_KEY)._mask("value")
    with pytest.raises(ValueError):
        DeterministicEncryptionMask(columns=["c"], key="f" * 32)._inverse_mask(masked)
    with pytest.raises(ValueError):
        DeterministicEncryptionMask(columns=["c"], key=AES_KEY)._inverse_mask("short")
    with pytest.raises(TypeError):
        DeterministicEncryptionMask(columns=["c"], key=AES_KEY)._inverse_mask(None)


# ------------------------------------------------------------------ format-preserving hashing


def test_fph_outputs_are_reproducible_and_keep_length():
    salt = "s" * 32
    mask = FormatPreservingHashingMask(columns=["c"], salt=salt)
    out = mask._mask("hello")
    assert len(out) == 5 and set(out) <= set(ALLOWED)
    assert FormatPreservingHashingMask(columns=["c"], salt=salt)._mask("hello") == out
    assert FormatPreservingHashingMask(columns=["c"], salt="t" * 32)._mask("hello") != out
    digits = FormatPreservingHashingMask(columns=["c"], salt=salt, alphabet="0123456789")
    assert re.fullmatch(r"[0-9]{8}", digits._mask("12345678"))
    assert FormatPreservingHashingMask(columns=["c"])._mask("ab") == FormatPreservingHashingMask(columns=["c"])._mask("ab")
    mask._mask("hello")
    first = random.random()
    mask._mask("other value")
    mask._mask("hello")
    assert random.random() == first


def test_fph_default_salt_is_per_process():
    default = FormatPreservingHashingMask(columns=["c"]).salt
    assert len(default) == 43 and re.fullmatch(r"[A-Za-z0-9_-]{43}", default)
    code = "from vantorel3.mask.masks.shapedigestveil import FormatPreservingHashingMask as M; print(M(columns=['c']).salt)"
    other = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
    assert other and other != default
    assert shapedigestveil.allowed_characters == ALLOWED


def test_fph_default_salt_is_published_nowhere():
    cls = FormatPreservingHashingMask
    mask = cls(columns=["c"])
    assert cls(columns=["c"]).salt == mask.salt
    published = [cls.schema_json(), str(cls.schema()), str(inspect.signature(cls)), pydoc.render_doc(cls),
                 repr(cls.__fields__), repr(mask), str(mask)]
    assert not any(mask.salt in text for text in published)
    assert "Salt to be used for hashing function." in cls.schema_json()
    refused(lambda: cls(columns=["c"], salt=None), "salt")


@pytest.mark.parametrize(
    "kwargs, value, message",
    [
        ({}, "a", "Value a contains less than 2 characters"),
        ({}, "", "Value  contains less than 2 characters"),
        ({}, "né", "Value né contains characters not in ASCII"),
        ({"alphabet": "0123456789"}, "12a", "Value 12a contains characters not in alphabet 0123456789"),
        ({}, "a\nb", "contains characters not in alphabet"),
    ],
)
def test_fph_value_checks(kwargs, value, message):
    with pytest.raises(ValueError) as info:
        FormatPreservingHashingMask(columns=["c"], **kwargs)._mask(value)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"alphabet": "aab\t"}, "Alphabet used to create contained duplicate characters, please use a unique alphabet."),
        ({"alphabet": "ab\t"}, "Alphabet supplied contains not allowed characters. Allowed alphabet characters are ascii, digits, and punctuation only '" + ALLOWED + "'."),
        ({"alphabet": "a"}, "at least 2 characters"),
        ({"alphabet": None}, "not iterable"),
        ({"salt": "s" * 31}, "The salt supplied is less than 32 bytes, please use at least a 32 byte salt."),
        ({"salt": None}, "none is not an allowed value"),
    ],
)
def test_fph_record_checks(kwargs, message):
    refused(lambda: FormatPreservingHashingMask(columns=["c"], **kwargs), message)
    FormatPreservingHashingMask(columns=["c"], salt="é" * 16)


# --------------------------------------------------------------------- cryptographic hashing


def test_hmac_digest_and_seed():
    seed = "k" * 32
    mask = CryptographicHashingMask(columns=["c"], seed=seed)
    import hashlib
    import hmac

    assert mask._mask("abc") == hmac.new(seed.encode(), b"abc", hashlib.sha256).hexdigest()
    assert mask._mask(7) == mask._mask("7") and re.fullmatch(r"[0-9a-f]{64}", mask._mask(""))
    assert mask._mask(None) == mask._mask("None")
    a, b = CryptographicHashingMask(columns=["c"]), CryptographicHashingMask(columns=["c"])
    assert a._mask("v") != b._mask("v")
    assert re.fullmatch(r"0x[0-9a-f]{1,64}", a.seed) and re.fullmatch(r"0x[0-9a-f]{1,64}", keyeddigestveil.default_seed())
    assert mask.pd_output_type is np.str_
    CryptographicHashingMask(columns=["c"], seed="é" * 16)
    refused(lambda: CryptographicHashingMask(columns=["c"], seed="k" * 31), "Seed must be at least 32 bytes long")
    with pytest.raises(AttributeError):
        CryptographicHashingMask(columns=["c"], seed=None)


# ---------------------------------------------------------------------------------- bucketing


@pytest.mark.parametrize(
    "bounds, values, labels",
    [
        ((10, 0, 100), [-5, 0, 9, 10, 99.5, 100, 100.5], ["<0", "0:10", "0:10", "10:20", "90:100", "100:110", ">100"]),
        (
            (0.1, 0.0, 1.0),
            [0.0, 0.05, 0.3, 0.7, 1.0],
            ["0.0:0.1", "0.0:0.1", "0.2:0.30000000000000004", "0.6000000000000001:0.7000000000000001", "1.0:1.1"],
        ),
        ((0.1, -0.3, 1.0), [0.1], ["5.551115123125783e-17:0.10000000000000003"]),
        ((10, 0, 25), [22, 25], ["20:30", "20:30"]),
        ((1000, 0, 25), [0, 13, 25], ["0:1000"] * 3),
    ],
)
def test_global_bucketing(bounds, values, labels):
    size, lower, upper = bounds
    mask = BucketingMask(columns=["n"], bucket_size=size, lower_bound=lower, upper_bound=upper)
    assert [mask._mask(v) for v in values] == labels
    assert mask.transform(pd.DataFrame({"n": values}))["n"].tolist() == labels


def test_custom_bucketing():
    mask = BucketingMask(
        columns=["n"],
        bucket_config=[
            {"min": 0, "max": 10, "replacement_value": "Low"},
            CustomisedBucket(min=20, max=30, replacement_value="Medium"),
            {"min": 30, "max": 40, "replacement_value": "High"},
            {"min": 50, "max": 60, "replacment_value": "typo"},
            {"min": 70, "max": 80, "replacement_value": ""},
            {"min": 90, "max": 85},
        ],
    )
    assert [mask._mask(v) for v in [0, 10, 30, 40, 55, 75]] == ["Low", "Low", "Medium", "High", "50:60", "70:80"]
    for value in [15, 60.5, 87, float("nan")]:
        with pytest.raises(ValueError, match=f"Value {value} is not in any bucket range. Please check your bucket_config."):
            mask._mask(value)
    assert CustomisedBucket(min=2.5, max=-2.5).min == 2 and CustomisedBucket(min=2.5, max=-2.5).max == -2
    empty = BucketingMask(columns=["n"], bucket_config=[])
    with pytest.raises(ValueError, match="not in any bucket range"):
        empty._mask(1)


def test_bucketing_values_it_cannot_label():
    mask = BucketingMask(columns=["n"], bucket_size=10, lower_bound=0, upper_bound=100)
    with pytest.raises(TypeError):
        mask._mask(None)
    with pytest.raises(ValueError):
        mask._mask(float("nan"))
    assert mask._mask(float("inf")) == ">100"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"bucket_size": 1, "lower_bound": 5, "upper_bound": 5}, "lower_bound (5) must be less than\n" + " " * 20 + "upper_bound (5)"),
        ({"bucket_size": 1, "lower_bound": 0}, "Please provide either a customised bucket_config or all global bucketing\n" + " " * 16 + "arguments (bucket_size, lower_bound and upper_bound)"),
        ({"bucket_size": 1, "lower_bound": 0, "upper_bound": 3, "bucket_config": []}, "upper_bound), not both"),
        ({"bucket_size": 1, "lower_bound": 4, "upper_bound": 3, "bucket_config": []}, "lower_bound (4) must be less than"),
        ({"bucket_size": 0, "lower_bound": 0, "upper_bound": 3}, "greater than 0"),
        ({"bucket_config": [{"max": 3}]}, "field required"),
    ],
)
def test_bucketing_record_check(kwargs, message):
    refused(lambda: BucketingMask(columns=["n"], **kwargs), message)


def test_bucketing_field_conversions():
    assert BucketingMask(columns=["n"], bucket_size=2.5, lower_bound=0, upper_bound=9).bucket_size == 2
    assert BucketingMask(columns=["n"], bucket_size=0.5, lower_bound=0, upper_bound=9).bucket_size == 0.5
    partial = BucketingMask(columns=["n"], bucket_size=3, lower_bound=0, bucket_config=[{"min": 0, "max": 1}])
    assert partial._mask(1) == "0:1"


# --------------------------------------------------------------------------------- date shift


def test_date_shift_modes():
    a = DateShiftMask(columns=["d"], maintain_diff=True, seed=42)
    b = DateShiftMask(columns=["d"], maintain_diff=True, seed=42)
    assert a.global_delta == b.global_delta and -5 <= a.global_delta <= 5
    assert "global_delta" not in DateShiftMask(columns=["d"]).__fields__
    assert not hasattr(DateShiftMask(columns=["d"]), "global_delta")
    day = dt.date(2024, 2, 28)
    assert a._mask(day) == day + dt.timedelta(days=a.global_delta)
    entity = DateShiftMask(columns=["d"], maintain_diff=True, entity_col="e", seed=42)
    assert entity.exogenous_cols == ["e"]
    t1, t2 = dt.datetime(2024, 1, 1, 8, 30), dt.datetime(2024, 1, 9, 17, 0)
    assert entity._mask(t2, "p1") - entity._mask(t1, "p1") == t2 - t1
    assert entity._mask(t1, 7) == entity._mask(t1, "7")
    assert entity._mask(t1, "p1").time() == t1.time()
    with pytest.raises(IndexError):
        entity._mask(t1)
    with pytest.raises(TypeError):
        a._mask("2024-01-01")
    shifts = {(DateShiftMask(columns=["d"], lower_bound_days=3, upper_bound_days=4)._mask(day) - day).days for _ in range(40)}
    assert shifts == {3, 4}


def test_date_shift_reseeds_the_standard_generator():
    DateShiftMask(columns=["d"], seed=11)
    first = random.random()
    DateShiftMask(columns=["d"], seed=11)
    assert random.random() == first
    none_seed = [DateShiftMask(columns=["d"], maintain_diff=True, entity_col="e", seed=None)._mask(dt.date(2024, 1, 1), "x") for _ in range(3)]
    assert len(set(none_seed)) == 1
    seeds = {DateShiftMask(columns=["d"]).seed for _ in range(5)}
    assert len(seeds) > 1 and all(0 <= s < 2**32 for s in seeds)


def test_masks_keep_their_secrets_out_of_repr_and_str():
    cases = [
        (FormatPreservingEncryptionMask(**FPE), ["key", "tweak"]),
        (DeterministicEncryptionMask(columns=["c"], key=AES_KEY, tweak="0123456789abcdef"), ["key", "tweak"]),
        (FormatPreservingHashingMask(columns=["c"], salt="s" * 32), ["salt"]),
        (DateShiftMask(columns=["d"], maintain_diff=True, seed=123456789), ["seed", "global_delta"]),
    ]
    for mask, hidden in cases:
        for text in (repr(mask), str(mask)):
            assert "columns=" in text
            for name in hidden:
                value = str(getattr(mask, name))
                assert f"{name}=" not in text and (len(value) < 8 or value not in text)
    assert cases[-1][0].seed == 123456789


def test_date_shift_draws_from_the_range_without_building_it():
    wide = dict(lower_bound_days=-(10**15), upper_bound_days=10**15)
    mask = DateShiftMask(columns=["d"], maintain_diff=True, seed=7, **wide)
    random.seed(7)
    assert mask.global_delta == random.choice(range(-(10**15), 10**15 + 1))
    day = dt.date(2020, 1, 1)
    # The draws stay those of the list of every shift.
    narrow = DateShiftMask(columns=["d"], maintain_diff=True, entity_col="e", seed=7)
    shifted = narrow._mask(day, "x")
    random.seed(int.from_bytes(("x" + "7").encode(), "big"))
    assert shifted == day + dt.timedelta(days=random.choice(list(range(-5, 6))))
    # Shifts of ~10**15 days are beyond any date: the date arithmetic says so.
    frame = pd.DataFrame({"d": pd.to_datetime(["2020-01-01"])})
    for wide_mask in (mask, DateShiftMask(columns=["d"], **wide), DateShiftMask(columns=["d"], maintain_diff=True, entity_col="e", seed=7, **wide)):
        with pytest.raises(OverflowError):
            wide_mask._mask(day, "x")
    for wide_mask in (mask, DateShiftMask(columns=["d"], **wide), DateShiftMask(columns=["d"], lower_bound_days=-(10**20), upper_bound_days=10**20)):
        with pytest.raises(OverflowError):
            wide_mask.transform(frame)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"lower_bound_days": 0, "upper_bound_days": 0}, "upper_bound_days must be greater than lower_bound_days."),
        ({"entity_col": "e"}, "'maintain_diff' must be True when 'entity_col' is specified."),
        ({"entity_col": "e", "lower_bound_days": 2, "upper_bound_days": 1}, "upper_bound_days must be greater than lower_bound_days."),
        ({"seed": -1}, "greater than or equal to 0"),
    ],
)
def test_date_shift_checks(kwargs, message):
    refused(lambda: DateShiftMask(columns=["d"], **kwargs), message)


# ---------------------------------------------------------------------------- time extraction


@pytest.mark.parametrize(
    "part, value, expected",
    [
        ("WEEK_OF_YEAR", dt.date(2024, 1, 1), 1),
        ("WEEK_OF_YEAR", dt.date(2024, 1, 7), 1),
        ("WEEK_OF_YEAR", dt.date(2024, 1, 8), 2),
        ("WEEK_OF_YEAR", dt.date(2023, 1, 1), 1),
        ("WEEK_OF_YEAR", dt.date(2023, 1, 2), 2),
        ("WEEK_OF_YEAR", dt.date(2023, 12, 31), 53),
        ("WEEK_OF_YEAR", dt.date(2012, 12, 31), 54),
        ("DAY_OF_WEEK", dt.date(2023, 1, 1), 7),
        ("DAY_OF_WEEK", dt.date(2024, 1, 1), 1),
        ("HOUR_OF_DAY", dt.date(2024, 3, 5), 0),
        ("MICROSECOND_OF_SECOND", dt.date(2024, 3, 5), 0),
        ("HOUR_OF_DAY", dt.datetime(2024, 3, 5, 13, 45, 30, 250000), 13),
        ("MINUTE_OF_HOUR", dt.datetime(2024, 3, 5, 13, 45, 30, 250000), 45),
        ("SECOND_OF_MINUTE", dt.datetime(2024, 3, 5, 13, 45, 30, 250000), 30),
        ("MICROSECOND_OF_SECOND", dt.datetime(2024, 3, 5, 13, 45, 30, 250000), 250000),
        ("HOUR_OF_DAY", pd.Timestamp("2024-03-05 23:30", tz="Asia/Tokyo"), 23),
        ("YEAR", pd.Timestamp("2024-03-05"), 2024),
    ],
)
def test_time_parts(part, value, expected):
    assert TimeExtractionMask(columns=["t"], time_part=part)._mask(value) == expected


def test_time_extraction_checks():
    assert TimeExtractionMask(columns=["t"], time_part="WEEK_OF_YEAR") == TimeExtractionMask(columns=["t"], time_part=TimePart.WEEK_OF_YEAR)
    assert [m.value for m in TimePart][0] == "YEAR" and len(TimePart) == 9
    with pytest.raises(ValueError, match="Value must be a date or datetime type but received a <class 'str'> dtype."):
        TimeExtractionMask(columns=["t"], time_part="YEAR")._mask("2024-01-01")
    refused(lambda: TimeExtractionMask(columns=["t"], time_part="DECADE"), "time_part")
    refused(lambda: TimeExtractionMask(columns=["t"]), "field required")
    assert TimeExtractionMask.get_first_weekday_of_year(2023) == 7
    with pytest.raises(TypeError, match=r"Argument 'year' has incorrect type \(expected int, got bool\)"):
        TimeExtractionMask.get_first_weekday_of_year(True)
    broken = TimeExtractionMask.construct(columns=["t"], time_part="NOPE")
    with pytest.raises(ValueError, match="The TimePart entered is not supported. TimePart entered: NOPE."):
        broken._mask(dt.date(2024, 1, 1))


# ---------------------------------------------------------------------------------- redaction


@pytest.mark.parametrize(
    "kwargs, value, expected",
    [
        ({}, "abcdef", ""),
        ({"replacement_value": "*", "portion": 0.5}, "abcdef", "***def"),
        ({"replacement_value": "*", "portion": 0.5, "mask_start": False}, "abcdef", "abc***"),
        ({"replacement_value": "#", "portion": 0.5}, "abcdefg", "####efg"),
        ({"replacement_value": "*", "portion": 0.28}, "a" * 25, "*" * 8 + "a" * 17),
        ({"replacement_value": "*", "portion": 0.001}, "abc", "*bc"),
        ({"replacement_value": "*", "portion": 0.5}, "ab\ncd", "**cd"),
        ({"replacement_value": "*"}, "ab\r\ncd", "*****"),
        ({"replacement_value": "*"}, "", ""),
        ({"pattern": "zz", "replacement_value": "*"}, "ab\ncd", "abcd"),
        ({"pattern": "[0-9]"}, "a1b22", "ab"),
        ({"pattern": "[0-9]", "replacement_value": "x"}, "a1b22", "axxxxxbxxxxxxxxxx"),
        ({"pattern": "", "replacement_value": "*", "portion": 0.5}, "abcd", "**cd"),
        ({"pattern": "x*", "replacement_value": "-"}, "abc", "---a---b---c---"),
        ({"replacement_value": "\\", "portion": 0.5}, "abcd", "\\cd"),
    ],
)
def test_redaction(kwargs, value, expected):
    mask = RedactionMask(columns=["c"], **kwargs)
    assert mask._mask(value) == expected
    assert mask.transform(pd.DataFrame({"c": [value]}))["c"].tolist() == [expected]


def test_redaction_refusals():
    with pytest.raises(re.error):
        RedactionMask(columns=["c"], replacement_value="\\", portion=0.75)._mask("abcd")
    for value in (None, float("nan"), 3):
        with pytest.raises(TypeError, match="Argument 'val' has incorrect type"):
            RedactionMask(columns=["c"])._mask(value)
    refused(lambda: RedactionMask(columns=["c"], portion=0), "greater than 0")
    refused(lambda: RedactionMask(columns=["c"], portion=1.5), "less than or equal to 1")
    refused(lambda: RedactionMask(columns=["c"], replacement_value="ab"), "at most 1 characters")
    refused(lambda: RedactionMask(columns=["c"], pattern=None), "Argument 'value' has incorrect type (expected str, got NoneType)")
    with pytest.raises(ValidationError) as info:
        RedactionMask(columns=["c"], pattern="(")
    assert "( is not a valid regex pattern" in str(info.value)
    assert isinstance(info.value.raw_errors[0].exc.__cause__, re.error)
    RedactionMask(columns=["c"], portion=1.0)


# -------------------------------------------------------------------------------- replacement


@pytest.mark.parametrize(
    "kwargs, value, expected",
    [
        ({"replacement_value": "X"}, "abc", "XX"),
        ({"replacement_value": "X"}, "", "X"),
        ({"replacement_value": "X"}, "ab\ncd", "XX\nXX"),
        ({"replacement_value": ["X"]}, "abc", "X"),
        ({"replacement_value": ["X"]}, "", "X"),
        ({"replacement_value": ["X"]}, "ab\ncd", "X\ncd"),
        ({"pattern": "[0-9]+", "replacement_value": "#"}, "a12b3", "a#b#"),
        ({"pattern": "[0-9]+", "replacement_value": ["#"]}, "a12b3", "a#b3"),
        ({"pattern": "", "replacement_value": "X"}, "abc", "XaXbXcX"),
        ({"pattern": "", "replacement_value": ["X"]}, "abc", "Xabc"),
        ({"replacement_value": "\\g<0>!"}, "abc", "abc!!"),
        ({"replacement_value": ""}, "abc", ""),
        ({"pattern": "z", "replacement_value": "#"}, "abc", "abc"),
    ],
)
def test_replacement(kwargs, value, expected):
    mask = ReplacementMask(columns=["c"], **kwargs)
    assert mask._mask(value) == expected
    assert mask.transform(pd.DataFrame({"c": [value]}))["c"].tolist() == [expected]


def test_replacement_list_mode_draws_once_per_value_from_numpy():
    mask = ReplacementMask(columns=["c"], pattern="z", replacement_value=["a", "b", "c"])
    np.random.seed(3)
    mask._mask("no match")
    after_one = np.random.random()
    np.random.seed(3)
    np.random.choice(["a", "b", "c"])
    assert np.random.random() == after_one
    mask = ReplacementMask(columns=["c"], pattern="v", replacement_value=["a", "b", "c"])
    np.random.seed(5)
    by_hook = [mask._mask("v") for _ in range(50)]
    np.random.seed(5)
    by_frame = mask.transform(pd.DataFrame({"c": ["v"] * 50}))["c"].tolist()
    assert by_hook == by_frame and len(set(by_hook)) == 3


def test_replacement_refusals():
    refused(lambda: ReplacementMask(columns=["c"]), "field required")
    refused(lambda: ReplacementMask(columns=["c"], replacement_value=3.5j), "replacement_value")
    refused(lambda: ReplacementMask(columns=["c"], pattern=None, replacement_value="x"), "none is not an allowed value")
    refused(lambda: ReplacementMask(columns=["c"], pattern="(", replacement_value="x"), "( is not a valid regex pattern")
    with pytest.raises(TypeError, match="Argument 'val' has incorrect type"):
        ReplacementMask(columns=["c"], replacement_value="x")._mask(None)
    with pytest.raises(re.error):
        ReplacementMask(columns=["c"], pattern="z", replacement_value="\\1")._mask("abc")
    with pytest.raises(ValueError):
        ReplacementMask(columns=["c"], replacement_value=[])._mask("abc")


def _redact_reference(value, pattern, portion, replacement, mask_start):
    value = value.replace("\n", "")
    count = math.ceil(len(value) * portion)
    repl = replacement * count if replacement else ""
    if not pattern:
        pattern = "^.{" + str(count) + "}" if mask_start else ".{" + str(count) + "}$"
    return re.sub(pattern, repl, value)


def test_redaction_matches_its_algorithm_on_random_texts():
    rng = random.Random(5)
    pool = "ab\n\r é✓*-"
    values = ["".join(rng.choice(pool) for _ in range(rng.randint(0, 12))) for _ in range(300)]
    for _ in range(40):
        kwargs = {
            "pattern": rng.choice([None, "", "b+", "\\s"]),
            "portion": rng.choice([0.01, 0.3, 0.5, 0.999, 1.0]),
            "replacement_value": rng.choice([None, "", "*", "é"]),
            "mask_start": rng.choice([True, False]),
        }
        mask = RedactionMask(columns=["c"], **{k: v for k, v in kwargs.items() if v is not None or k != "pattern"})
        expected = [_redact_reference(v, kwargs["pattern"], kwargs["portion"], kwargs["replacement_value"], kwargs["mask_start"]) for v in values]
        assert [mask._mask(v) for v in values] == expected
        assert mask.transform(pd.DataFrame({"c": values}))["c"].tolist() == expected


class _NoTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")


def test_date_shift_reports_a_failing_truth_test():
    mask = DateShiftMask.construct(columns=["d"], maintain_diff=_NoTruth(), entity_col=None,
                                   lower_bound_days=-1, upper_bound_days=1)
    with pytest.raises(RuntimeError, match="no truth value"):
        mask._mask(dt.date(2020, 1, 1))
    frame = pd.DataFrame({"d": pd.to_datetime(["2020-01-01"])})
    with pytest.raises(RuntimeError, match="no truth value"):
        type(mask)._column_kernel(mask, frame["d"], [])


def test_the_masks_of_text_say_so():
    # A table read from a file must hand these masks the text it holds: they mask a value's text.
    masks = [
        FormatPreservingEncryptionMask, DeterministicEncryptionMask, FormatPreservingHashingMask,
        CryptographicHashingMask, BucketingMask, DateShiftMask, TimeExtractionMask, RedactionMask, ReplacementMask,
    ]
    reads_text = {cls.__name__ for cls in masks if cls.__dict__.get("_reads_text") is True}
    assert reads_text == {
        "FormatPreservingEncryptionMask", "DeterministicEncryptionMask", "FormatPreservingHashingMask",
        "CryptographicHashingMask", "RedactionMask", "ReplacementMask",
    }
    assert not any("_reads_text" in cls.__dict__ for cls in (BucketingMask, DateShiftMask, TimeExtractionMask))
    assert "_reads_text" not in FormatPreservingEncryptionMask.__fields__
