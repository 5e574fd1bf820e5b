"""Configuration records of the synthesizer and its command line."""
import copy
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field, StrictInt, conint, validator

__all__ = ["GenerateSection", "HyperparametersSection", "SynthesizerConfig", "TrainConfig", "TrainSection"]


class TrainConfig(BaseModel):
    """How a synthesizer is built from a table: meta and model overrides and the inference settings.

    ``TrainConfig()`` is the complete default configuration.  The override getters hand out a new
    list of new dictionaries on every call, so one configuration serves any number of builds
    (the model factory consumes the dictionaries it is given).
    """

    meta_overrides: Optional[List[Dict[str, Any]]] = Field(
        None,
        description=(
            "Meta overrides: one dictionary per column, naming the column under \"name\" and a meta "
            "class under \"type\" (for example \"AffineMeta\"), with further meta fields."
        ),
    )
    model_overrides: Optional[List[Dict[str, Any]]] = Field(
        None,
        description=(
            "Model overrides: one dictionary per model, with the model class under \"type\" (for "
            "example \"SamplingModel\") and the columns it models under \"columns\"."
        ),
    )
    num_quantiles: StrictInt = Field(100, description="Quantiles kept per numeric column.")
    min_num_unique: StrictInt = Field(
        10, description="Fewest distinct values for which a numeric column is treated as continuous."
    )
    max_deep_categories: StrictInt = Field(
        10, description="Categories a column may have and still be modelled by the neural model."
    )
    category_threshold_multiplier: float = Field(
        2.5, description="Multiplier of the category threshold beyond which a column gets a sampling model."
    )

    def get_meta_overrides(self) -> Optional[List[Dict[str, Any]]]:
        """A new copy of the meta overrides (None when there are none)."""
        return copy.deepcopy(self.meta_overrides)

    def get_model_overrides(self) -> Optional[List[Dict[str, Any]]]:
        """A new copy of the model overrides (None when there are none)."""
        return copy.deepcopy(self.model_overrides)

    def __bool__(self) -> bool:
        return True

    class Config:
        # A misspelt setting is refused, not dropped: the build would
        # otherwise run on the default the caller meant to replace.
        extra = "forbid"


class TrainSection(TrainConfig):
    """Training settings of a synthesis run: the masks applied to the table before training,
    and the settings of the synthesizer's build (those of ``TrainConfig``)."""

    masks: Optional[Any] = Field(
        None,
        description=(
            "Mask configuration list: one dictionary per mask with \"type\" (a mask class name), "
            "\"columns\" (the columns it applies to) and \"kwargs\" (the mask's parameters)."
        ),
    )

    @validator("masks")
    def _masks_are_entries(cls, masks):
        _check_mask_entries(masks)
        return masks

    def get_train_kwargs(self) -> Dict[str, Any]:
        """The train settings as keyword arguments; every mask entry is a fresh flat dictionary."""
        values = dict(self.__dict__)
        values["masks"] = _flat_masks(self.masks)
        return values

    def get_train_config(self) -> TrainConfig:
        """The synthesizer's build settings of the section (all but ``masks``), as a new ``TrainConfig``."""
        return TrainConfig(**{name: getattr(self, name) for name in TrainConfig.__fields__})

    def __repr_args__(self):
        # The masks' secrets stay out of the text, as the masks keep them out of theirs;
        # the values themselves are untouched.
        return [
            (name, _without_secrets(value) if name == "masks" else value) for name, value in super().__repr_args__()
        ]


# Mask settings that either undo or reproduce a masking: the masks keep them
# out of their repr and str, and so does the configuration that carries them.
_SECRET_SETTINGS = frozenset({"key", "tweak", "salt", "seed"})


def _without_secrets(value):
    """A copy of a mask configuration without the secret settings, at any depth."""
    if isinstance(value, dict):
        return {k: _without_secrets(v) for k, v in value.items() if k not in _SECRET_SETTINGS}
    if isinstance(value, list):
        return [_without_secrets(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_without_secrets(v) for v in value)
    return value


_ENTRY_KEYS = ("type", "columns", "kwargs")


def _check_mask_entries(masks):
    """Refuses what flattening would drop or let override: an entry that is no
    dictionary, a "kwargs" that is no dictionary or holds the entry's own keys,
    and a setting given both in the entry and in its "kwargs".  (Values stay
    out of the messages: a mask's settings hold its keys.)"""
    if not isinstance(masks, list):
        return
    for position, entry in enumerate(masks):
        if not isinstance(entry, dict):
            raise ValueError(
                f"mask entry {position} must be a dictionary with the keys {', '.join(map(repr, _ENTRY_KEYS))}, "
                f"got {type(entry).__name__}"
            )
        if "kwargs" not in entry:
            continue
        kwargs = entry["kwargs"]
        if not isinstance(kwargs, dict):
            raise ValueError(f"'kwargs' of mask entry {position} must be a dictionary, got {type(kwargs).__name__}")
        reserved = [key for key in kwargs if key in _ENTRY_KEYS]
        if reserved:
            raise ValueError(
                f"'kwargs' of mask entry {position} holds {', '.join(map(repr, reserved))}, "
                "which belongs to the entry itself"
            )
        twice = [key for key in kwargs if key in entry]
        if twice:
            raise ValueError(
                f"mask entry {position} gives {', '.join(map(repr, twice))} both in the entry and in its 'kwargs'"
            )


def _flat_masks(masks):
    if not isinstance(masks, list):
        return masks
    flat = []
    for entry in masks:
        if isinstance(entry, dict):
            copy = {}
            for key, value in entry.items():
                if key == "kwargs" and isinstance(value, dict):
                    copy.update(value)
                else:
                    copy[key] = value
            entry = copy
        flat.append(entry)
    return flat


class GenerateSection(BaseModel):
    """Generation settings of a synthesis run."""

    num_rows: Optional[conint(strict=True, ge=1)] = Field(
        None, description="Rows to generate; None generates as many rows as the training table has."
    )
    seed: Optional[conint(strict=True, ge=0)] = Field(
        None, description="Seed of the generation, for repeatable output; None or 0 draws a fresh one."
    )

    class Config:
        extra = "forbid"
        validate_assignment = True


class HyperparametersSection(BaseModel):
    """Training settings of a synthesis run (the arguments of the synthesizer's fit)."""

    batch_size: conint(strict=True, ge=1) = Field(
        1024,
        description="Rows per training step, over all workers; lowered to the rows the workers share evenly when "
        "larger.",
    )
    epochs: conint(strict=True, ge=1) = Field(400, description="Training epochs (early stopping may end sooner).")
    steps_per_epoch: conint(strict=True, ge=1) = Field(50, description="Training steps in every epoch.")
    num_workers: conint(strict=True, ge=1) = Field(
        1, description="Training workers; more than one trains as a Spark barrier stage of that many tasks."
    )
    verbose: conint(strict=True, ge=0) = Field(1, description="Progress output of training: 0 silences it.")

    class Config:
        extra = "forbid"
        validate_assignment = True


class SynthesizerConfig(BaseModel):
    """The configuration of a synthesis run: training data settings (``train``), the
    synthesizer's training settings (``hyperparameters``) and generation (``generate``)."""

    train: TrainSection = Field(default_factory=TrainSection)
    generate: GenerateSection = Field(default_factory=GenerateSection)
    hyperparameters: HyperparametersSection = Field(default_factory=HyperparametersSection)

    class Config:
        extra = "forbid"

    def get_train_kwargs(self) -> Dict[str, Any]:
        """The train section as keyword arguments (mask entries flattened and copied)."""
        return self.train.get_train_kwargs()
