"""The base of the privacy masks.

A mask is a validated parameter record that rewrites the values of its
``columns`` one at a time through its hooks (``_mask`` forward and, for the
reversible masks, ``_inverse_mask`` backward).  This module holds the record
and the table plumbing; the per-value loop over a pandas column runs natively
in :mod:`vantorel3.mask.veilloop`, and on Spark every masked column becomes one
user-defined function, all applied in a single ``select``.

A mask class may also define a native ``_column_kernel(self, series,
exogenous)`` that masks a whole pandas column at once and gives the same
values as its hooks would (None when it cannot); the base uses it only while
the hooks it stands for (``_mask``, ``pd_output_type``, ``exogenous_cols`` and
the class's ``_kernel_hooks``) are the class's own, so a subclass that replaces
a hook is always served value by value.

Missing values (None, NaN, NaT, pandas' NA, Spark nulls) never reach a hook:
they are handed through unchanged in both directions.
"""
import re
from typing import Any, List, Optional

import numpy as np
import pandas as pd
from pydantic import BaseModel

from . import veilloop

__all__ = ["Mask"]

_TEXT_TYPES = (object, np.object_, str, np.str_)


class Mask(BaseModel):
    """Base of the privacy masks: a validated record that masks table columns value by value."""

    columns: List[str]

    class Config:
        arbitrary_types_allowed = True
        # A setting that names no field (a misspelt key, say) is refused, not
        # dropped: a mask built without a setting the caller meant to give
        # masks differently than asked.
        extra = "forbid"
        # A union keeps a value whose type is exactly one of its members, so
        # an integer bound stays an integer.
        smart_union = True

    # Whether the mask works on a value's text, so that a table read from a
    # file should hand it the text the file holds (leading zeros and all).
    _reads_text = False

    # ------------------------------------------------------------- hooks

    @property
    def exogenous_cols(self) -> List[str]:
        return []

    @property
    def pd_output_type(self) -> Any:
        return None

    @property
    def ps_output_type(self) -> Any:
        return None

    def _mask(self, val, *args):
        raise NotImplementedError

    # -------------------------------------------------------- operations

    def transform(self, data):
        """Masks the values of ``columns``; returns a new table of the same kind."""
        return self._apply(data, inverse=False)

    def inverse_transform(self, data):
        """Unmasks the values of ``columns``; a mask without an inverse hook hands the table back unchanged."""
        if getattr(self, "_inverse_mask", None) is None:
            return data
        return self._apply(data, inverse=True)

    def _spark_refusal(self, data) -> Optional[str]:
        """Describes the first value of ``columns`` in the Spark frame ``data`` that ``_mask``
        refuses, naming the mask and the column but never a value; None when every value
        masks.  Nothing fails inside Spark: a refusal is reported, not raised, so no task
        failure (and no value) reaches Spark's logs."""
        from pyspark.sql import functions as F
        from pyspark.sql import types as T

        exogenous = [F.col(_quoted(c)) for c in self.exogenous_cols]
        probes = [
            F.udf(_SparkProbe(self, name), T.StringType())(F.col(_quoted(name)), *exogenous)
            for name in dict.fromkeys(self.columns)
        ]
        found = data.select(F.coalesce(*probes).alias("refusal")).where(F.col("refusal").isNotNull()).limit(1)
        rows = found.collect()
        return rows[0][0] if rows else None

    # ----------------------------------------------------------- plumbing

    def _apply(self, data, inverse: bool):
        if isinstance(data, pd.DataFrame):
            return self._apply_pandas(data, inverse)
        if _is_spark_frame(data):
            return self._apply_spark(data, inverse)
        raise NotImplementedError(f"Unsupported data type: {type(data).__name__}")

    def _kernel(self):
        """The native column kernel of the class, when every hook it stands for is the class's own."""
        owner = next((c for c in type(self).__mro__ if "_column_kernel" in c.__dict__), None)
        if owner is None:
            return None
        hooks = ("_mask", "pd_output_type", "exogenous_cols") + tuple(owner.__dict__.get("_kernel_hooks", ()))
        for hook in hooks:
            if _defining(type(self), hook) is not _defining(owner, hook):
                return None
        return owner.__dict__["_column_kernel"]

    def _apply_pandas(self, data: pd.DataFrame, inverse: bool) -> pd.DataFrame:
        columns = list(self.columns)
        exogenous = [] if inverse else list(self.exogenous_cols)
        for name in columns + exogenous:
            if name not in data.columns:
                raise KeyError(name)
        kernel = None if inverse else self._kernel()
        out_type = self.pd_output_type
        masked = {}
        for name in dict.fromkeys(columns):
            series = data[name]
            result = None
            if kernel is not None:
                result = kernel(self, series, [data[c] for c in exogenous])
            if result is None:
                values = series.to_numpy(dtype=object)
                missing = np.asarray(pd.isna(values), dtype=bool)
                exo = [data[c].to_numpy(dtype=object) for c in exogenous]
                hook = self._inverse_mask if inverse else self._mask
                result = veilloop.apply(hook, values, missing, exo)
                result = _typed(result, missing, out_type, series.dtype)
                result = pd.Series(result, index=series.index, name=name)
            else:
                result = pd.Series(result, index=series.index, name=name)
            masked[name] = result
        out = data.copy(deep=False)
        for name, series in masked.items():
            out[name] = series
        return out

    def _apply_spark(self, data, inverse: bool):
        from pyspark.sql import functions as F
        from pyspark.sql import types as T

        exogenous = [] if inverse else list(self.exogenous_cols)
        fields = {f.name: f.dataType for f in data.schema.fields}
        for name in list(self.columns) + exogenous:
            if name not in fields:
                raise KeyError(name)
        targets = set(self.columns)
        selected = []
        for name in data.columns:
            column = F.col(_quoted(name))
            if name in targets:
                out_type = self.ps_output_type
                if out_type is None:
                    out_type = fields[name]
                keep_nan = isinstance(out_type, (T.FloatType, T.DoubleType))
                udf = F.udf(_SparkHook(self, inverse, keep_nan), out_type)
                column = udf(column, *[F.col(_quoted(c)) for c in exogenous]).alias(name)
            selected.append(column)
        return data.select(*selected)


class _SparkHook:
    """The per-value function of one masked Spark column (shipped to the executors with its mask)."""

    def __init__(self, mask: Mask, inverse: bool, keep_nan: bool):
        self.mask = mask
        self.inverse = inverse
        self.keep_nan = keep_nan

    def __call__(self, val, *args):
        if val is None:
            return None
        if isinstance(val, float) and val != val:
            return val if self.keep_nan else None
        if self.inverse:
            return self.mask._inverse_mask(val)
        return self.mask._mask(val, *args)


class _SparkProbe:
    """The per-value check of one masked Spark column: None when the mask takes the value,
    otherwise what went wrong, with every value of the row left out."""

    def __init__(self, mask: Mask, column: str):
        self.mask = mask
        self.column = column

    def __call__(self, val, *args):
        if val is None or (isinstance(val, float) and val != val):
            return None
        try:
            self.mask._mask(val, *args)
        except Exception as error:  # any refusal is reported, whatever its kind
            return (
                f"{type(self.mask).__name__} cannot mask a value of column {self.column!r}: "
                f"{_without_values(error, (val, *args))}"
            )
        return None


_HIDDEN = "<value>"


def _without_values(error: BaseException, values) -> str:
    """The error's message with every appearance of the given values hidden; just the
    error's kind when a value cannot be cut out of it cleanly (a short value inside a
    word, say)."""
    message = str(error)
    texts = set()
    for value in values:
        if value is None:
            continue
        texts.add(str(value))
        texts.add(repr(value))
        if isinstance(value, str):
            texts.add(repr(value)[1:-1])
    texts = sorted((t for t in texts if t), key=len, reverse=True)
    for text in texts:
        message = re.sub(r"(?<!\w)" + re.escape(text) + r"(?!\w)", _HIDDEN, message)
    remainder = message.replace(_HIDDEN, "")
    message = " ".join(message.split())
    if not message or any(text in remainder for text in texts):
        return type(error).__name__
    return f"{message} ({type(error).__name__})"


def _typed(values: np.ndarray, missing: np.ndarray, out_type: Optional[Any], in_dtype):
    """Gives a masked column its output dtype; missing cells stay missing."""
    if out_type is None:
        if in_dtype == object:
            return values
        try:
            return pd.array(values, dtype=in_dtype) if not isinstance(in_dtype, np.dtype) else values.astype(in_dtype)
        except (TypeError, ValueError):
            return values
    if any(out_type is t for t in _TEXT_TYPES):
        return values
    if missing.any():
        values = values.copy()
        values[missing] = None
    return pd.array(values, dtype=out_type)


def _defining(cls, name):
    """The class of ``cls``'s method resolution order whose namespace defines ``name``."""
    return next((c for c in cls.__mro__ if name in c.__dict__), None)


def _quoted(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


def _is_spark_frame(data) -> bool:
    try:
        from pyspark.sql import DataFrame
    except ImportError:  # pragma: no cover - pyspark is a dependency
        return False
    return isinstance(data, DataFrame)
