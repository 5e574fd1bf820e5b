"""Column metadata: the validated metas, their inference and their collection."""
from .meta import Meta
from .metas import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MissingValueMeta,
)

__all__ = [
    "AffineMeta",
    "BooleanMeta",
    "CategoricalMeta",
    "ConstantMeta",
    "DatetimeMeta",
    "Meta",
    "MissingValueMeta",
]
