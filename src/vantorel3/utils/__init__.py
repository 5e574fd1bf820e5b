"""Utilities shared by every part of the package."""
from .typehelpers import assert_dict_is_config_for_class, get_registry
from .voidhelpers import get_index, isin, isnan, remove_nan_duplicates

__all__ = [
    "assert_dict_is_config_for_class",
    "get_index",
    "get_registry",
    "isin",
    "isnan",
    "remove_nan_duplicates",
]
