"""The models of the synthesizer, their assembly and their training callbacks."""
from .model import Model
from .learnerset import ModelCollection

__all__ = ["Model", "ModelCollection"]
