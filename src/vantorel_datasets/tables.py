"""Example tables of mixed column types.

``mixed``: 500 people with a numeric column holding NaNs (``x_nans``), ``age``
(years, as a double), ``gender`` ("F", "M" or "X"), a yearly ``income`` that
grows with age, and the date of birth ``DOB`` consistent with ``age`` on
2020-01-01. In pandas ``DOB`` is a datetime64[ns] column at midnight; in Spark
it is a date column.
"""
import numpy as np
import pandas as pd

from .dataset import Dataset

_MIXED_ROWS = 500
_MIXED_SEED = 20200101
_REFERENCE_DAY = np.datetime64("2020-01-01", "D")


def _build_mixed() -> pd.DataFrame:
    # RandomState's streams are frozen by NumPy, so the table never changes.
    rng = np.random.RandomState(_MIXED_SEED)
    n = _MIXED_ROWS
    age = rng.randint(18, 90, size=n).astype(np.float64)
    gender = rng.choice(np.array(["F", "M", "X"], dtype=object), size=n, p=[0.49, 0.49, 0.02])
    base = 18_000.0 + 900.0 * np.minimum(age, 60.0) - 400.0 * np.maximum(age - 65.0, 0.0)
    income = np.round(base * rng.lognormal(mean=0.0, sigma=0.35, size=n), 2)
    x_nans = np.round(rng.normal(loc=5.0, scale=2.0, size=n), 4)
    x_nans[rng.random_sample(size=n) < 0.2] = np.nan
    # Born between `age` and `age` + 1 years before the reference day.
    days_back = (age * 365.25).astype(np.int64) + rng.randint(0, 365, size=n)
    dob = (_REFERENCE_DAY - days_back.astype("timedelta64[D]")).astype("datetime64[ns]")
    return pd.DataFrame(
        {
            "x_nans": x_nans,
            "age": age,
            "gender": pd.Series(gender, dtype=object),
            "income": income,
            "DOB": pd.Series(dob, dtype="datetime64[ns]"),
        }
    )


mixed = Dataset(
    name="mixed",
    description="People with numeric, categorical and date columns, some values missing.",
    build=_build_mixed,
    spark_types=[("x_nans", "double"), ("age", "double"), ("gender", "string"), ("income", "double"), ("DOB", "date")],
)

__all__ = ["mixed"]
