"""The configuration records: the synthesizer's build settings and a synthesis run's settings."""
import pydantic
import pytest
import yaml

import vantorel3.mask as masks
from vantorel3 import api
from vantorel3.mask import MaskCollection
from vantorel3.schema import SynthesizerConfig, TrainConfig

FPE_KEY = "EF4359D8D580AA4F7F036D6F04FC6A94"
FPE_TWEAK = "D8E7920AFA330A73"
AES_KEY = "0123456789abcdef0123456789abcdef"
AES_TWEAK = "fedcba9876543210"
SALT = "a-salt-that-is-long-enough-for-the-mask"
HMAC_SEED = "an-hmac-key-that-is-long-enough-1234"
SHIFT_SEED = 987654321

# Settings under "kwargs" and flat in the entry, as a configuration file may give them.
SECRET_MASKS = [
    {"type": "FormatPreservingEncryptionMask", "columns": ["name"], "kwargs": {"key": FPE_KEY, "tweak": FPE_TWEAK}},
    {"type": "DeterministicEncryptionMask", "columns": ["city"], "key": AES_KEY, "tweak": AES_TWEAK},
    {"type": "FormatPreservingHashingMask", "columns": ["email"], "kwargs": {"salt": SALT}},
    {"type": "CryptographicHashingMask", "columns": ["phone"], "kwargs": {"seed": HMAC_SEED}},
    {"type": "DateShiftMask", "columns": ["born"], "kwargs": {"seed": SHIFT_SEED, "maintain_diff": True}},
    {"type": "RedactionMask", "columns": ["note"], "kwargs": {"portion": 0.25}},
]
SECRETS = [FPE_KEY, FPE_TWEAK, AES_KEY, AES_TWEAK, SALT, HMAC_SEED, str(SHIFT_SEED)]


def test_mask_secrets_stay_out_of_repr_and_str():
    config = SynthesizerConfig(train={"masks": SECRET_MASKS})
    for text in (repr(config), str(config), repr(config.train), str(config.train)):
        assert not [secret for secret in SECRETS if secret in text]
        # What is no secret still shows.
        assert "RedactionMask" in text and "'portion': 0.25" in text and "'maintain_diff': True" in text


def test_mask_secrets_still_reach_the_masks_and_the_saved_file():
    config = SynthesizerConfig(train={"masks": SECRET_MASKS})
    # Saved as the user's own file and read back: every value is there.
    again = api.load_and_validate_config(yaml.safe_load(yaml.dump(config.dict())))
    assert again.get_train_kwargs()["masks"] == config.get_train_kwargs()["masks"]
    built = list(MaskCollection.from_config(again.train.masks).masks.values())
    assert (built[0].key, built[0].tweak, built[1].key, built[1].tweak) == (FPE_KEY, FPE_TWEAK, AES_KEY, AES_TWEAK)
    assert (built[2].salt, built[3].seed, built[4].seed) == (SALT, HMAC_SEED, SHIFT_SEED)


def test_every_setting_a_mask_hides_is_hidden_in_the_configuration():
    hidden = [
        (cls.__name__, name)
        for cls in (getattr(masks, n) for n in masks.__all__)
        if isinstance(cls, type) and issubclass(cls, masks.Mask)
        for name, field in cls.__fields__.items()
        if not field.field_info.repr
    ]
    assert {name for _, name in hidden} >= {"key", "tweak", "salt", "seed"}
    entries = [{"type": cls, "columns": ["c"], "kwargs": {name: f"SECRET-{cls}-{name}"}} for cls, name in hidden]
    text = repr(SynthesizerConfig(train={"masks": entries}))
    assert "SECRET" not in text and all(cls in text for cls, _ in hidden)


@pytest.mark.parametrize(
    "make, key",
    [
        (lambda: TrainConfig(num_quantile=5), "num_quantile"),
        (lambda: SynthesizerConfig(train={"num_quantile": 5}), "num_quantile"),
        (lambda: SynthesizerConfig(train={"masks": [], "max_deep_category": 3}), "max_deep_category"),
        (lambda: api.load_and_validate_config({"train": {"model_override": []}}), "model_override"),
    ],
)
def test_a_misspelt_setting_is_refused_by_name(make, key):
    with pytest.raises(pydantic.ValidationError, match=rf"{key}\n  extra fields not permitted"):
        make()


def test_the_train_section_hands_its_build_settings_to_the_synthesizer():
    overrides = {
        "meta_overrides": [{"name": "a", "type": "AffineMeta"}],
        "model_overrides": [{"type": "SamplingModel", "columns": ["b"]}],
        "num_quantiles": 7,
        "min_num_unique": 3,
        "max_deep_categories": 4,
        "category_threshold_multiplier": 1.5,
    }
    config = SynthesizerConfig(train={"masks": [], **overrides})
    built = config.train.get_train_config()
    assert type(built) is TrainConfig and built == TrainConfig(**overrides)
    assert SynthesizerConfig().train.get_train_config() == TrainConfig()
