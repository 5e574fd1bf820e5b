"""The pandas and Spark data interfaces and the pandas dtype casts."""
from . import localframecasts
from .localframeport import PandasDataInterface
from .gridframeport import SparkDataInterface

__all__ = ["PandasDataInterface", "SparkDataInterface", "localframecasts"]
