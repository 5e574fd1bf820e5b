"""Synthetic tabular data for pandas and Spark DataFrames."""
from .fieldkind import ColumnType, fieldkind_to_tf_type_map
from .nature import Nature

__all__ = ["ColumnType", "Nature", "fieldkind_to_tf_type_map"]
