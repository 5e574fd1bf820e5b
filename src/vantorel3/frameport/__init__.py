"""The data interfaces: one view of a pandas or Spark table for the rest of the package."""
from .frameport import DataInterface, _replace_spaces, pass_through
from .frameports import PandasDataInterface, SparkDataInterface
from .frameportmaker import DataFrameType, DataInterfaceFactory

__all__ = [
    "DataFrameType",
    "DataInterface",
    "DataInterfaceFactory",
    "PandasDataInterface",
    "SparkDataInterface",
    "pass_through",
]
