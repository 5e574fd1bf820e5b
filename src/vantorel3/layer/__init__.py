"""Keras layers of the deep table model."""
from . import common, engines
from .engines import HighDimEngine
from .entrystages import InputLayerCollection
from .exitstages import OutputLayerCollection
from .drawstages import SamplingLayerCollection

__all__ = ["HighDimEngine", "InputLayerCollection", "OutputLayerCollection", "SamplingLayerCollection"]
