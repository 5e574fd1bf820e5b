"""Synthetic tabular data for pandas and Spark DataFrames.

The names and subpackages below load on first use (``vantorel3.mask``,
``from vantorel3 import Nature``), so that importing one module of the package,
the command line's for one, does not load TensorFlow with all the rest.
"""
import importlib

# Subpackages, in the order in which they build on one another.
_SUBPACKAGES = ("utils", "frameport", "meta", "mask", "transformer", "model", "synthesizer")
_NAMES = {"ColumnType": "fieldkind", "fieldkind_to_tf_type_map": "fieldkind", "Nature": "nature"}

__all__ = ["ColumnType", "Nature", "fieldkind_to_tf_type_map"]


def __getattr__(name):
    if name in _NAMES:
        return getattr(importlib.import_module(f"{__name__}.{_NAMES[name]}"), name)
    if name in _SUBPACKAGES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_NAMES) | set(_SUBPACKAGES))
