"""Keras layers of the deep table model."""
from . import engines

__all__ = []
