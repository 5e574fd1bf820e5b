"""Synthetic tabular data for pandas and Spark DataFrames."""
from .fieldkind import ColumnType, fieldkind_to_tf_type_map
from .nature import Nature
from . import utils

# Subpackages, in the order in which they build on one another.
# (frameport, meta and mask are added here as they land.)
from . import frameport
from . import meta
from . import mask
from . import transformer
from . import model
from . import synthesizer

__all__ = ["ColumnType", "Nature", "fieldkind_to_tf_type_map"]
