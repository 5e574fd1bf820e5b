"""Utilities shared by every part of the package.

The documentation helpers (`vantorel3.utils.docs`) are not imported here: they
need Spark and the example-dataset package.
"""
from .aggregate import aggregate_records
from .calculation import allclose_with_zeros
from .calendarhelpers import np_timedelta64_to_timedelta
from .intogrid import detect_problematic_columns, handle_column_mismatch, pandas_intogrid_df
from .localspark import get_local_spark_session
from .noticehelpers import apply_third_party_warnings_env_var
from .random import get_random_seed, set_random_seed
from .typehelpers import assert_dict_is_config_for_class, get_registry
from .voidhelpers import get_index, isin, isnan, remove_nan_duplicates

__all__ = [
    "aggregate_records",
    "allclose_with_zeros",
    "apply_third_party_warnings_env_var",
    "assert_dict_is_config_for_class",
    "detect_problematic_columns",
    "get_index",
    "get_local_spark_session",
    "get_random_seed",
    "get_registry",
    "handle_column_mismatch",
    "isin",
    "isnan",
    "np_timedelta64_to_timedelta",
    "pandas_intogrid_df",
    "remove_nan_duplicates",
    "set_random_seed",
]
