"""Small example tables for the documentation's examples and for trying things out.

The tables are made in code from a fixed seed, so every load gives the same rows
without any download. They are grouped by kind::

    from vantorel_datasets import tables
    df = tables.mixed.load()                 # pandas DataFrame
    sdf = tables.mixed.load_spark(spark=s)   # Spark DataFrame in session ``s``
"""
from . import tables
from .dataset import Dataset

__all__ = ["Dataset", "tables"]
