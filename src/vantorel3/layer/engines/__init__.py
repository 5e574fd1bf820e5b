"""The latent engine."""
from .latentcore import DEFAULT_TF_DTYPE, HighDimEngine

__all__ = ["DEFAULT_TF_DTYPE", "HighDimEngine"]
