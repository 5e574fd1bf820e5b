"""The building blocks of the latent engine: residual stacks, residual blocks and dense blocks."""
from .fullunit import DenseBlock
from .residual import Residual
from .skipstack import SkipStack

__all__ = ["DenseBlock", "Residual", "SkipStack"]
