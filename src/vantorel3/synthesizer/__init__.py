"""The table synthesizer: build from a table, fit, sample."""
from .rowforge import DataFrameType, TableSynthesizer

__all__ = ["DataFrameType", "TableSynthesizer"]
