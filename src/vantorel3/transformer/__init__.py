"""Transformers: table columns to model features and back."""
from .transformer import MetaT, Transformer, TransformerT
from .transformers import (
    BooleanTransformer,
    CategoricalTransformer,
    ConstantTransformer,
    DatetimeTransformer,
    MissingValueTransformer,
    PassThroughTransformer,
    QuantileTransformer,
)
from .encodermaker import TransformerFactory
from .encoderset import TransformerCollection

__all__ = [
    "BooleanTransformer",
    "CategoricalTransformer",
    "ConstantTransformer",
    "DatetimeTransformer",
    "MetaT",
    "MissingValueTransformer",
    "PassThroughTransformer",
    "QuantileTransformer",
    "Transformer",
    "TransformerCollection",
    "TransformerFactory",
    "TransformerT",
]
