"""The latent engine."""
from .latentcore import DEFAULT_TF_DTYPE

__all__ = ["DEFAULT_TF_DTYPE"]
