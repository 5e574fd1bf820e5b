"""Output heads of the deep table model: per-feature predictions, losses and loss masks."""
from .exitstage import OutputLayer, OutputLayerT
from .numericexit import ContinuousOutput
from .manyclassexit import MultiCategoricalOutput
from .dualclassexit import BinaryCategoricalOutput
from .exitstagemaker import OutputLayerFactory
from .exitstageset import OutputLayerCollection

__all__ = [
    "BinaryCategoricalOutput",
    "ContinuousOutput",
    "MultiCategoricalOutput",
    "OutputLayer",
    "OutputLayerCollection",
    "OutputLayerFactory",
    "OutputLayerT",
]
