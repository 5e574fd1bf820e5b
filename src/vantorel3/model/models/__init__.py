"""The three models and the model schemas."""
from .drawlearner import SamplingModel
from .tallylearner import EnumerationModel

__all__ = ["EnumerationModel", "SamplingModel"]
