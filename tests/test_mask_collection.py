"""The mask collection and the mask configuration list."""
import datetime as dt
import random
import re

import numpy as np
import pandas as pd
import pytest
import yaml
from pydantic import Field, ValidationError

from vantorel3.mask import (
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    Mask,
    MaskCollection,
    RedactionMask,
    ReplacementMask,
)
from vantorel3.schema import SynthesizerConfig

AES_KEY = "0123456789abcdef0123456789abcdef"


class Recorder(Mask):
    """Appends its tag to every value, forward and backward, and logs the order of calls."""

    tag: str
    log: list = []

    def _mask(self, val, *args):
        return f"{val}{self.tag}"

    def _inverse_mask(self, val):
        return f"{val}~{self.tag}"

    def transform(self, data):
        self.log.append(("transform", self.tag))
        return super().transform(data)

    def inverse_transform(self, data):
        self.log.append(("inverse", self.tag))
        return super().inverse_transform(data)


def test_masks_keyed_by_column_tuple_in_order():
    first = Recorder(columns=["a"], tag="1")
    pair = Recorder(columns=["a", "b"], tag="2")
    swapped = Recorder(columns=["b", "a"], tag="3")
    replacement = Recorder(columns=["a"], tag="4")
    collection = MaskCollection([first, pair, swapped, replacement])
    assert list(collection.masks) == [("a",), ("a", "b"), ("b", "a")]
    assert collection.masks[("a",)] is replacement
    assert MaskCollection.__doc__ == "Class for storing and calling sequential methods with a collection of masks."


def test_transform_and_inverse_run_in_the_same_order():
    log = []
    masks = [Recorder(columns=["a"], tag="1", log=log), Recorder(columns=["a", "b"], tag="2", log=log)]
    collection = MaskCollection(masks)
    df = pd.DataFrame({"a": ["x"], "b": ["y"]})
    assert collection.transform(df).to_dict("list") == {"a": ["x12"], "b": ["y2"]}
    assert collection.inverse_transform(df).to_dict("list") == {"a": ["x~1~2"], "b": ["y~2"]}
    assert log == [("transform", "1"), ("transform", "2"), ("inverse", "1"), ("inverse", "2")]


def test_empty_collection_returns_its_argument():
    df = pd.DataFrame({"a": [1]})
    empty = MaskCollection.from_config([])
    assert empty.masks == {} and empty.transform(df) is df and empty.inverse_transform(df) is df


@pytest.mark.parametrize("bad", [(), None, type("L", (list,), {})()])
def test_constructor_and_from_config_want_exact_lists(bad):
    with pytest.raises(TypeError, match="Argument 'masks' has incorrect type"):
        MaskCollection(bad)
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        MaskCollection.from_config(bad)
    with pytest.raises(AttributeError):
        MaskCollection([object()])


def test_from_config_builds_every_mask_and_leaves_the_caller_config_intact():
    config = [
        {"type": "FormatPreservingEncryptionMask", "columns": ["fpe"],
         "kwargs": {"key": "EF4359D8D580AA4F7F036D6F04FC6A94", "tweak": "D8E7920AFA330A73"}},
        {"type": "DeterministicEncryptionMask", "columns": ["det"], "kwargs": {"key": AES_KEY}},
        {"type": "FormatPreservingHashingMask", "columns": ["fph"], "kwargs": {"salt": "s" * 32}},
        {"type": "CryptographicHashingMask", "columns": ["hmac", "num"], "kwargs": {"seed": "k" * 32}},
        {"type": "BucketingMask", "columns": ["amount"],
         "kwargs": {"bucket_config": [{"min": 0, "max": 50, "replacement_value": "small"}, {"min": 50, "max": 1e9}]}},
        {"type": "DateShiftMask", "columns": ["day"], "kwargs": {"maintain_diff": True, "entity_col": "who", "seed": 4}},
        {"type": "TimeExtractionMask", "columns": ["stamp"], "kwargs": {"time_part": "MONTH"}},
        {"type": "RedactionMask", "columns": ["card"], "kwargs": {"replacement_value": "*", "portion": 0.75}},
        {"type": "ReplacementMask", "columns": ["mail"], "kwargs": {"pattern": "@.*", "replacement_value": "@example.org"}},
    ]
    snapshot = [dict(entry) for entry in config]
    df = pd.DataFrame(
        {
            "fpe": ["alpha beta", None],
            "det": ["gamma", "delta"],
            "fph": ["epsilon", "zeta"],
            "hmac": ["eta", None],
            "num": [1, 2],
            "amount": [12.5, 80.0],
            "day": pd.to_datetime(["2024-01-10", "2024-01-20"]),
            "who": ["ann", "ann"],
            "stamp": pd.to_datetime(["2024-02-29 10:00", None]),
            "card": ["4111111111111111", "5500000000000004"],
            "mail": ["ann@host.net", "bob@corp.com"],
        }
    )
    collection = MaskCollection.from_config(config)
    assert config == snapshot
    assert len(MaskCollection.from_config(config).masks) == 9
    out = collection.transform(df)
    assert out["fpe"].iloc[1] is None and len(out["fpe"].iloc[0]) == 10 and out["fpe"].iloc[0] != "alpha beta"
    assert len(out["det"].iloc[0]) == 32
    assert [len(v) for v in out["fph"]] == [7, 4]
    assert len(out["hmac"].iloc[0]) == 64 and out["hmac"].iloc[1] is None and len(out["num"].iloc[0]) == 64
    assert out["amount"].tolist() == ["small", "50:1000000000"]  # an edge is held as an integer when it can be
    assert out["day"].iloc[1] - out["day"].iloc[0] == pd.Timedelta(days=10)
    assert out["stamp"].dtype == pd.Int64Dtype() and out["stamp"].iloc[0] == 2 and pd.isna(out["stamp"].iloc[1])
    assert out["card"].tolist() == ["************1111", "************0004"]
    assert out["mail"].tolist() == ["ann@example.org", "bob@example.org"]
    back = collection.inverse_transform(out)
    assert back["fpe"].tolist() == ["alpha beta", None] and back["det"].tolist() == ["gamma", "delta"]


def test_type_may_be_a_mask_class_but_nothing_else_callable():
    called = []
    built = MaskCollection.from_config([{"type": RedactionMask, "columns": ["a"]}, {"type": "Mask", "columns": ["b"]}])
    assert isinstance(built.masks[("a",)], RedactionMask) and type(built.masks[("b",)]) is Mask
    for sneaky in (lambda **kw: called.append(kw), dict, 42, pd.DataFrame):
        with pytest.raises(TypeError):
            MaskCollection.from_config([{"type": sneaky, "columns": ["a"]}])
    assert called == []


@pytest.mark.parametrize(
    "config, error, match",
    [
        ([{"columns": ["a"]}], KeyError, "type"),
        ([{"type": "RedactionMask"}], KeyError, "columns"),
        ([{}], KeyError, "type"),
        ([{"type": "NoSuchMask", "columns": ["a"]}], KeyError, "NoSuchMask"),
        ([{"type": "RedactionMask", "columns": ["a"], "kwargs": {"portion": 7}}], ValidationError, "portion"),
    ],
)
def test_from_config_failures(config, error, match):
    with pytest.raises(error, match=match):
        MaskCollection.from_config(config)


@pytest.mark.parametrize(
    "entry, named",
    [
        ({"type": "DeterministicEncryptionMask", "columns": ["a"], "kwargs": {"key": AES_KEY, "tweek": "0123456789abcdef"}},
         "tweek"),
        ({"type": "RedactionMask", "columns": ["a"], "kwarg": {"portion": 0.5}}, "kwarg"),
        ({"type": "RedactionMask", "columns": ["a"], "kwargs": ["portion", 0.5]}, "kwargs"),
        ({"type": "RedactionMask", "columns": ["a"], "kwargs": None}, "kwargs"),
        ({"type": "RedactionMask", "columns": ["a"], "kwargs": {"columns": ["b"]}}, "columns"),
        ({"type": "RedactionMask", "columns": ["a"], "kwargs": {"type": "ReplacementMask"}}, "type"),
        ({"type": "RedactionMask", "columns": ["a"], "portion": 0.5, "kwargs": {"portion": 0.25}}, "portion"),
        ("RedactionMask", "mask entry 0"),
        (["RedactionMask", ["a"]], "mask entry 0"),
    ],
)
def test_from_config_refuses_settings_it_would_drop(entry, named):
    valid = {"type": "RedactionMask", "columns": ["z"]}
    with pytest.raises(ValidationError) as info:
        MaskCollection.from_config([valid, entry] if named != "mask entry 0" else [entry, valid])
    assert named in str(info.value)
    with pytest.raises(ValidationError, match="tweek"):
        DeterministicEncryptionMask(columns=["a"], key=AES_KEY, tweek="0123456789abcdef")


def test_train_section_results_are_checked(monkeypatch):
    monkeypatch.setattr(SynthesizerConfig, "get_train_kwargs", lambda self: {})
    with pytest.raises(KeyError, match="masks"):
        MaskCollection.from_config([])
    monkeypatch.setattr(SynthesizerConfig, "get_train_kwargs", lambda self: {"masks": None})
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        MaskCollection.from_config([])
    monkeypatch.setattr(SynthesizerConfig, "get_train_kwargs", lambda self: {"masks": ({"type": "Mask"},)})
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        MaskCollection.from_config([])


def test_synthesizer_config_flattens_copies_of_the_entries():
    entry = {"type": "RedactionMask", "columns": ["a"], "kwargs": {"portion": 0.5}}
    config = SynthesizerConfig(train={"masks": [entry]})
    flat = config.get_train_kwargs()["masks"]
    assert flat == [{"type": "RedactionMask", "columns": ["a"], "portion": 0.5}]
    flat[0].pop("type")
    assert config.get_train_kwargs()["masks"][0]["type"] == "RedactionMask"
    assert entry == {"type": "RedactionMask", "columns": ["a"], "kwargs": {"portion": 0.5}}
    assert SynthesizerConfig().get_train_kwargs()["masks"] is None


def test_encryption_round_trip_on_pandas():
    rng = np.random.default_rng(11)
    alphabet = np.array(list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&()*+,-./:;<=>?@[]^_{|}~"))
    lengths = rng.integers(2, 29, 100_000)
    texts = ["".join(rng.choice(alphabet, n)) for n in lengths]
    df = pd.DataFrame({"s": texts + [None], "n": np.arange(100_001)})
    for mask in (
        FormatPreservingEncryptionMask(columns=["s"], key="EF4359D8D580AA4F7F036D6F04FC6A94", tweak="D8E7920AFA330A73"),
        DeterministicEncryptionMask(columns=["s"], key=AES_KEY, tweak="0123456789abcdef"),
    ):
        collection = MaskCollection([mask])
        masked = collection.transform(df)
        assert (masked["s"].iloc[:-1] != df["s"].iloc[:-1]).mean() > 0.99
        pd.testing.assert_frame_equal(collection.inverse_transform(masked), df)


# ------------------------------------------------------------ settings refused when the configuration is checked

HEX_SEED = "0x1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988"
FPE_KEY, FPE_TWEAK = "EF4359D8D580AA4F7F036D6F04FC6A94", "D8E7920AFA330A73"


# One mask entry as a configuration file writes it; the message that check_config gives for it
# after "mask entry 0"; the texts (secrets) that must not show; whether from_config still builds
# the mask (the records keep their own checks: these settings fail only once values are masked).
SETTING_CASES = [
    # Secrets that YAML reads as numbers or booleans would become other keys.
    (f"{{type: CryptographicHashingMask, columns: [a], kwargs: {{seed: {HEX_SEED}}}}}",
     r" \(CryptographicHashingMask\): seed: must be text, got int; write it in quotes",
     [HEX_SEED[2:], str(int(HEX_SEED, 16))], True),
    ("{type: DeterministicEncryptionMask, columns: [a], kwargs: {key: 01234567012345670123456701234567}}",
     r" \(DeterministicEncryptionMask\): key: must be text, got int; write it in quotes",
     ["1234567012345670123456701234567", str(0o1234567012345670123456701234567)], True),
    (f"{{type: DeterministicEncryptionMask, columns: [a], kwargs: {{key: {AES_KEY}, tweak: true}}}}",
     r" \(DeterministicEncryptionMask\): tweak: must be text, got bool", [AES_KEY], False),
    (f"{{type: FormatPreservingEncryptionMask, columns: [a], kwargs: {{key: {FPE_KEY}, tweak: 1234567812345678}}}}",
     r" \(FormatPreservingEncryptionMask\): tweak: must be text, got int", [FPE_KEY, "1234567812345678"], True),
    ("{type: FormatPreservingHashingMask, columns: [a], kwargs: {salt: 12345678901234567890123456789012.5}}",
     r" \(FormatPreservingHashingMask\): salt: must be text, got float", ["1234567890123456789"], False),
    ("{type: CryptographicHashingMask, columns: [a], kwargs: {seed: null}}",
     r" \(CryptographicHashingMask\): seed: must be text, got null; leave the setting out", [], False),
    (f'{{type: DeterministicEncryptionMask, columns: [a], kwargs: {{key: "\\ud800{AES_KEY}"}}}}',
     r" \(DeterministicEncryptionMask\): key: must be UTF-8 text", [AES_KEY], True),
    # Settings that every masked value would fail on.
    (f"{{type: DeterministicEncryptionMask, columns: [a], kwargs: {{key: '{AES_KEY[:31]}'}}}}",
     r" \(DeterministicEncryptionMask\): key: must be 32, 48 or 64 bytes in UTF-8 .*, not 31$", [AES_KEY[:31]], True),
    (f"{{type: DeterministicEncryptionMask, columns: [a], kwargs: {{key: '{AES_KEY}é'}}}}",
     r" \(DeterministicEncryptionMask\): key: must be 32, 48 or 64 bytes in UTF-8 .*, not 34$", [AES_KEY], True),
    (f"{{type: FormatPreservingEncryptionMask, columns: [a], kwargs: {{key: {FPE_KEY[:-1]}X, tweak: {FPE_TWEAK}}}}}",
     r" \(FormatPreservingEncryptionMask\): key: must be hexadecimal text of 32, 48 or 64 digits",
     [FPE_KEY[:-1], FPE_TWEAK], True),
    (f"{{type: FormatPreservingEncryptionMask, columns: [a], kwargs: {{key: {FPE_KEY[:30]}, tweak: {FPE_TWEAK}}}}}",
     r" \(FormatPreservingEncryptionMask\): key: must be hexadecimal text of 32, 48 or 64 digits",
     [FPE_KEY[:30], FPE_TWEAK], True),
    (f"{{type: FormatPreservingEncryptionMask, columns: [a], kwargs: {{key: {FPE_KEY}, tweak: {FPE_TWEAK[:12]}}}}}",
     r" \(FormatPreservingEncryptionMask\): tweak: must be hexadecimal text of 14 or 16 digits",
     [FPE_KEY, FPE_TWEAK[:12]], True),
    (f"{{type: FormatPreservingEncryptionMask, columns: [a], kwargs: {{key: {FPE_KEY}, tweak: {FPE_TWEAK[:-1]}G}}}}",
     r" \(FormatPreservingEncryptionMask\): tweak: must be hexadecimal text of 14 or 16 digits",
     [FPE_KEY, FPE_TWEAK[:-1]], True),
    (f"{{type: FormatPreservingEncryptionMask, columns: [a], kwargs: {{key: {FPE_KEY}, tweak: {FPE_TWEAK}, "
     "alphabet: null}}",
     r" \(FormatPreservingEncryptionMask\): alphabet: must be given", [FPE_KEY, FPE_TWEAK], True),
    (f"{{type: FormatPreservingEncryptionMask, columns: [a], kwargs: {{key: {FPE_KEY}, tweak: {FPE_TWEAK}, "
     "alphabet: '0123456789', min_length: 57}}",
     r" \(FormatPreservingEncryptionMask\): min_length: must be at most 56, the longest text FF3-1 takes over an "
     "alphabet of 10 characters", [FPE_KEY, FPE_TWEAK], True),
    ("{type: Mask, columns: [a]}", r": Mask is not a mask type \(the mask types are BucketingMask, ", [], True),
    ("{type: BucketingMask, columns: [a], kwargs: {bucket_config: []}}",
     r" \(BucketingMask\): bucket_config: must hold at least one bucket", [], True),
    ("{type: BucketingMask, columns: [a], kwargs: {bucket_config: [{min: 0, max: 10}, {min: 20, max: 10}]}}",
     r" \(BucketingMask\): bucket_config\[1\]: holds no value", [], True),
    ("{type: BucketingMask, columns: [a], kwargs: {bucket_config: [{min: .nan, max: 10}]}}",
     r" \(BucketingMask\): bucket_config\[0\]: holds no value", [], True),
    ("{type: BucketingMask, columns: [a], kwargs: {bucket_size: 1, lower_bound: -.inf, upper_bound: 10}}",
     r" \(BucketingMask\): lower_bound: must be a finite number", [], True),
    ("{type: DateShiftMask, columns: [a], kwargs: {maintain_diff: true, entity_col: ''}}",
     r" \(DateShiftMask\): entity_col: must name the column of the entities", [], True),
    ("{type: DateShiftMask, columns: [a], kwargs: {lower_bound_days: 3652059, upper_bound_days: 3652060}}",
     r" \(DateShiftMask\): lower_bound_days: must be at most 3652058 days", [], True),
    ("{type: DateShiftMask, columns: [a], kwargs: {lower_bound_days: -100000000000000000000, upper_bound_days: -3652059}}",
     r" \(DateShiftMask\): upper_bound_days: must be at least -3652058 days", [], True),
    (r"{type: RedactionMask, columns: [a], kwargs: {replacement_value: '\'}}",
     r" \(RedactionMask\): replacement_value: cannot be a backslash", [], True),
    (r"{type: ReplacementMask, columns: [a], kwargs: {pattern: 'x', replacement_value: '\1'}}",
     r" \(ReplacementMask\): replacement_value: is no valid replacement for the pattern: invalid group reference 1",
     [], True),
    (r"{type: ReplacementMask, columns: [a], kwargs: {pattern: '(x)', replacement_value: ['\1', 'a\']}}",
     r" \(ReplacementMask\): replacement_value\[1\]: is no valid replacement for the pattern: bad escape", [], True),
    ("{type: ReplacementMask, columns: [a], kwargs: {replacement_value: []}}",
     r" \(ReplacementMask\): replacement_value: must hold at least one text", [], True),
]


@pytest.mark.parametrize("entry, message, secrets, builds", SETTING_CASES)
def test_check_config_refuses_settings_that_masking_would_fail_on(entry, message, secrets, builds):
    config = yaml.safe_load(f"[{entry}]")
    state = random.getstate()
    with pytest.raises(ValueError) as info:
        MaskCollection.check_config(config, ["a"])
    text = str(info.value)
    assert re.match("mask entry 0" + message, text) and "\n" not in text, text
    assert not [secret for secret in secrets if secret in text]
    assert random.getstate() == state
    if builds:
        MaskCollection.from_config(config)


class TextSeedMask(Mask):
    """A mask of another author with a secret text seed and an integer setting beside it."""

    seed: str = Field(..., repr=False)
    rounds: int = 1

    def _mask(self, val, *args):
        return val


def test_check_config_keeps_secrets_as_written_and_numbers_where_the_field_is_one():
    config = yaml.safe_load(
        f"""
        - {{type: CryptographicHashingMask, columns: [a], kwargs: {{seed: "0x00ff{HEX_SEED[6:]}"}}}}
        - {{type: DateShiftMask, columns: [b], kwargs: {{maintain_diff: true, seed: 0x1f}}}}
        - {{type: TextSeedMask, columns: [c], kwargs: {{seed: "0x00ff", rounds: 0x10}}}}
        - {{type: FormatPreservingEncryptionMask, columns: [d], kwargs: {{key: {FPE_KEY}, tweak: '{FPE_TWEAK[:14]}'}}}}
        """
    )
    MaskCollection.check_config(config, ["a", "b", "c", "d"])
    masks = list(MaskCollection.from_config(config).masks.values())
    assert masks[0].seed == "0x00ff" + HEX_SEED[6:] and masks[1].seed == 31
    assert (masks[2].seed, masks[2].rounds) == ("0x00ff", 16)
    config[2]["kwargs"]["seed"] = 0x00FF
    with pytest.raises(ValueError, match=r"^mask entry 2 \(TextSeedMask\): seed: must be text, got int; write it"):
        MaskCollection.check_config(config)
