"""The column transformers."""
from .identityencoder import PassThroughTransformer
from .fixedencoder import ConstantTransformer
from .flagencoder import BooleanTransformer
from .rankencoder import QuantileTransformer
from .classencoder import CategoricalTransformer
from .calendarencoder import DatetimeTransformer
from .gapencoder import MissingValueTransformer

__all__ = [
    "BooleanTransformer",
    "CategoricalTransformer",
    "ConstantTransformer",
    "DatetimeTransformer",
    "MissingValueTransformer",
    "PassThroughTransformer",
    "QuantileTransformer",
]
