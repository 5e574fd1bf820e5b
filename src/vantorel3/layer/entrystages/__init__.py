"""Input layers of the deep table model: one named Keras input per feature."""
from .entrystage import InputLayer
from .identityentry import PassThroughInput
from .entrystagemaker import InputLayerFactory
from .entrystageset import InputLayerCollection

__all__ = ["InputLayer", "InputLayerCollection", "InputLayerFactory", "PassThroughInput"]
