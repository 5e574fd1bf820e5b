"""The models of the synthesizer, their assembly and their training callbacks.

A ``ModelFactory`` assigns every column of a meta collection to one model and
returns the ``ModelCollection`` that fits and samples them all.
"""
from .model import Model
from .learnerset import ModelCollection
from .learnermaker import ModelFactory

__all__ = ["Model", "ModelCollection", "ModelFactory"]
