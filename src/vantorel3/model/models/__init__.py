"""The three models and the model schemas that describe and build them."""
from .drawlearner import SamplingModel
from .tallylearner import EnumerationModel
from .neurallearner import DeepTableModel
from .learnerspec import DeepTableModelSchema, EnumerationModelSchema, ModelSchema, SamplingModelSchema

__all__ = [
    "DeepTableModel",
    "DeepTableModelSchema",
    "EnumerationModel",
    "EnumerationModelSchema",
    "ModelSchema",
    "SamplingModel",
    "SamplingModelSchema",
]
