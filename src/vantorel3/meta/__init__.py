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
from .profilemaker import MetaFactory
from .profileset import MetaCollection

__all__ = [
    "AffineMeta",
    "BooleanMeta",
    "CategoricalMeta",
    "ConstantMeta",
    "DatetimeMeta",
    "Meta",
    "MetaCollection",
    "MetaFactory",
    "MissingValueMeta",
]
