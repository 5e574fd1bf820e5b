"""Configuration records of the synthesizer and its command line."""
from typing import Any, Dict, Optional

from pydantic import BaseModel, Field, conint

__all__ = ["GenerateSection", "HyperparametersSection", "SynthesizerConfig", "TrainSection"]


class TrainSection(BaseModel):
    """Training settings of a synthesis run."""

    masks: Optional[Any] = Field(
        None,
        description=(
            "Mask configuration list: one dictionary per mask with \"type\" (a mask class name), "
            "\"columns\" (the columns it applies to) and \"kwargs\" (the mask's parameters)."
        ),
    )

    class Config:
        extra = "allow"

    def get_train_kwargs(self) -> Dict[str, Any]:
        """The train settings as keyword arguments; every mask entry is a fresh flat dictionary."""
        values = dict(self.__dict__)
        values["masks"] = _flat_masks(self.masks)
        return values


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
        1024, description="Rows per training step, over all workers; lowered to the rows per worker when larger."
    )
    epochs: conint(strict=True, ge=0) = Field(400, description="Training epochs (early stopping may end sooner).")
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
