"""Keras training callbacks of the models."""
from .memorysweeper import GarbageCollector
from .statusreporter import ProgressManager

__all__ = ["GarbageCollector", "ProgressManager"]
