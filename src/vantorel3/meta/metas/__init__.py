"""The kinds of column meta."""
from .gapprofile import MissingValueMeta
from .numericprofile import AffineMeta
from .labelprofile import CategoricalMeta
from .flagprofile import BooleanMeta
from .fixedprofile import ConstantMeta
from .calendarprofile import DatetimeMeta

__all__ = [
    "AffineMeta",
    "BooleanMeta",
    "CategoricalMeta",
    "ConstantMeta",
    "DatetimeMeta",
    "MissingValueMeta",
]
