"""Keras layers of the deep table model."""
from . import common, engines
from .engines import HighDimEngine

__all__ = ["HighDimEngine"]
