"""Configuration records of the synthesizer and its command line."""
from typing import Any, Dict, Optional

from pydantic import BaseModel, Field

__all__ = ["SynthesizerConfig", "TrainSection"]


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


class SynthesizerConfig(BaseModel):
    """The configuration of a synthesis run."""

    train: TrainSection = Field(default_factory=TrainSection)

    def get_train_kwargs(self) -> Dict[str, Any]:
        """The train section as keyword arguments (mask entries flattened and copied)."""
        return self.train.get_train_kwargs()
