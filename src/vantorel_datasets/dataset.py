"""A named example table with a pandas and a Spark loader."""
from typing import Callable, List, Tuple

import pandas as pd


class Dataset:
    """An example table built on first use by ``build`` and kept for later loads.

    ``spark_types`` gives, per column in order, the Spark SQL type name of the
    column ("double", "string", "date", "timestamp", "long", "boolean").
    """

    def __init__(self, name: str, description: str, build: Callable[[], pd.DataFrame],
                 spark_types: List[Tuple[str, str]]):
        self.name = name
        self.description = description
        self._build = build
        self.spark_types = list(spark_types)
        self._frame = None

    def __repr__(self) -> str:
        return f"Dataset({self.name!r})"

    def _table(self) -> pd.DataFrame:
        if self._frame is None:
            frame = self._build()
            expected = [name for name, _ in self.spark_types]
            if list(frame.columns) != expected:
                raise ValueError(f"Dataset {self.name} has columns {list(frame.columns)}, expected {expected}")
            self._frame = frame
        return self._frame

    def load(self) -> pd.DataFrame:
        """The table as a new pandas DataFrame (the caller may change it freely)."""
        return self._table().copy(deep=True)

    def load_spark(self, spark):
        """The table as a Spark DataFrame created in the session ``spark``."""
        from pyspark.sql import types as T

        type_for = {
            "double": T.DoubleType,
            "string": T.StringType,
            "date": T.DateType,
            "timestamp": T.TimestampType,
            "long": T.LongType,
            "boolean": T.BooleanType,
        }
        schema = T.StructType([T.StructField(name, type_for[kind](), True) for name, kind in self.spark_types])
        frame = self._table()
        columns = []
        for name, kind in self.spark_types:
            values = frame[name]
            if kind == "date":
                columns.append([None if pd.isna(v) else v.date() for v in values])
            elif kind == "timestamp":
                columns.append([None if pd.isna(v) else v.to_pydatetime() for v in values])
            elif kind == "double":
                columns.append([float(v) for v in values])  # NaN stays NaN
            elif kind == "string":
                columns.append([None if pd.isna(v) else str(v) for v in values])
            else:
                columns.append([None if pd.isna(v) else v.item() if hasattr(v, "item") else v for v in values])
        rows = list(zip(*columns))
        return spark.createDataFrame(rows, schema=schema)
