"""Sampling layers of the deep table model: the heads' predictions turned into sampled values."""
from .drawstage import SamplingLayer
from .numericdraw import ContinuousSampling
from .gapdraw import MissingValueSampling
from .manyclassdraw import MultiCategoricalSampling
from .dualclassdraw import BinaryCategoricalSampling
from .drawstagemaker import SamplingLayerFactory
from .drawstageset import SamplingLayerCollection

__all__ = [
    "BinaryCategoricalSampling",
    "ContinuousSampling",
    "MissingValueSampling",
    "MultiCategoricalSampling",
    "SamplingLayer",
    "SamplingLayerCollection",
    "SamplingLayerFactory",
]
