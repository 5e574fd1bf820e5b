"""Bench of the pandas data interface on a 1,000,000-row frame of ten mixed
columns (missing values, a datetime and a high-cardinality text column).

(a) construction plus every statistic meta inference asks for, beside the
    same pandas operations called directly;
(b) rows per second for one pass of ``get_tf_dataset`` at batch size 1024.

Run: .venv/bin/python bench/frameport_bench.py [--rows N] [--repeats K]
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

from release_build import require_release_build  # noqa: E402

require_release_build()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vantorel3.frameport import PandasDataInterface  # noqa: E402

NUM_QUANTILES = 100
PARTS = ["hour", "dow", "day", "month", "year"]


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    whole = rng.integers(0, 1000, rows).astype("float64")
    whole[rng.random(rows) < 0.05] = np.nan
    real = rng.normal(size=rows)
    real[rng.random(rows) < 0.1] = np.nan
    flags = rng.random(rows) < 0.5
    flags_obj = flags.astype(object)
    flags_obj[rng.random(rows) < 0.02] = None
    cities = np.array(["paris", "lyon", "nice", "lille", "brest"], dtype=object)[rng.integers(0, 5, rows)]
    cities[rng.random(rows) < 0.03] = None
    ids = np.array([f"user-{i:07d}" for i in rng.permutation(rows)], dtype=object)
    stamps = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365 * 86400, rows), unit="s"))
    stamps[rng.random(rows) < 0.04] = pd.NaT
    spans = pd.Series(pd.to_timedelta(rng.integers(0, 86400, rows), unit="s"))
    counts = rng.integers(0, 50, rows)
    nullable = pd.array(rng.integers(0, 10**6, rows), dtype="Int64")
    nullable[rng.random(rows) < 0.01] = pd.NA
    small = rng.random(rows).astype("float32")
    return pd.DataFrame(
        {
            "whole number": whole,
            "real": real,
            "flag": flags_obj,
            "city": cities,
            "user id": ids,
            "stamp": stamps,
            "span": spans,
            "count": counts,
            "nullable": nullable,
            "small": small,
        }
    )


def meta_inference_statistics(di):
    """Every statistic meta inference asks for, in its order of asking."""
    continuous = []
    for col in di.columns:
        kind = str(di.get_column_dtype(col))
        if kind.endswith(("STRING", "BOOLEAN")):
            continue
        if di.get_nunique(col) > 50 or kind.endswith("DATETIME"):
            continuous.append(col)
    continuous = tuple(continuous)
    for col in di.columns:
        di.get_column_dtype(col)
        if col in continuous:
            di.get_quantiles(cols=continuous, num_quantiles=NUM_QUANTILES)[col]
            if str(di.get_column_dtype(col)).endswith(("INTEGER", "LONG")):
                if di.get_nunique(col) == di.num_rows:
                    di.get_unique_diff(col)
                    di.get_min_value(col)
            di.get_missing_value_count(col)
        else:
            di.get_categories(col)
            di.get_missing_value_count(col)
            di.get_frequencies(col)
        if di.get_missing_value_count(col):
            if col in continuous:
                di.get_quantiles(cols=continuous, num_quantiles=NUM_QUANTILES)
            values = di.get_unique_missing_values(col=col)
            for v in values:
                di._get_missing_value_repr(list(values), v)
            di.get_safe_name(col, "missing_values")
            di.get_missing_value_frequencies(col)
            di.get_missing_value_count(col) / di.num_rows
        if str(di.get_column_dtype(col)).endswith("DATETIME"):
            parts = type(di)(di.expand_datetime(col=col, exogenous_features=PARTS))
            for part in parts.columns:
                parts.get_categories(part)
                parts.get_frequencies(part)
                parts.get_missing_value_count(part)
                parts.get_nunique(part)
    return continuous


def plain_pandas(df):
    """The same pandas work, called directly."""
    work = df.copy(deep=True)
    for col in list(work.columns):
        s = work[col]
        if s.dtype.kind == "f":
            real = s.drop_duplicates().dropna().to_numpy()
            if np.all(np.isfinite(real)) and np.all(real == np.trunc(real)):
                work[col] = s.astype("Int32" if np.all(np.abs(real) < 2**31) else "Int64")
        elif s.dtype.kind == "O":
            real = s.drop_duplicates().dropna()
            if real.isin([True, False]).all():
                work[col] = s.astype("boolean")
            else:
                work[col] = s.astype("string")
    work.columns = [c.replace(" ", "_") for c in work.columns]
    continuous = []
    for col in work.columns:
        s = work[col]
        if s.dtype.name in ("string", "boolean"):
            continue
        cats = s.dropna().unique()
        if len(cats) > 50 or s.dtype.kind == "M":
            continuous.append(col)
    for col in work.columns:
        s = work[col]
        na = s.isna()
        na.sum()
        if col in continuous:
            sel = s.dropna()
            if pd.api.types.is_integer_dtype(s.dtype):
                sel = sel.astype("float64")
            q = sel.quantile(np.linspace(0, 1, NUM_QUANTILES))
            if s.dtype.kind in "Mm":
                q.astype("int64") / 1e9
            nunique = len(s.dropna().unique())
            if pd.api.types.is_integer_dtype(s.dtype) and nunique == len(s):
                s.dropna().diff().iloc[1:].unique()
                s.min()
        else:
            cats = s.dropna().unique()
            s.value_counts(normalize=True, dropna=True, sort=False).reindex(cats)
        if na.any():
            s.isna().sum()
        if s.dtype.kind == "M":
            parts = pd.DataFrame({f"{col}_{p}": getattr(s.dt, a) for p, a in zip(PARTS, ["hour", "dayofweek", "day", "month", "year"])})
            for part in parts.columns:
                ps = parts[part].astype("Int32")
                cats = ps.dropna().unique()
                ps.value_counts(normalize=True, dropna=True, sort=False).reindex(cats)
                ps.isna().sum()


class Meta:
    def __init__(self, name, gapprofile=None):
        self.name = name
        self.gapprofile = gapprofile


class Gap:
    def __init__(self, name, possible_missing_values):
        self.name = name
        self.possible_missing_values = possible_missing_values


def stand_in_metas(di):
    metas = {}
    for col in di.columns:
        gap = None
        if di.get_missing_value_count(col):
            gap = Gap(di.get_safe_name(col, "missing_values"), di.get_unique_missing_values(col=col))
        metas[col] = Meta(col, gap)
    return metas


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=1024)
    args = parser.parse_args()

    df = make_frame(args.rows)
    print(f"frame: {len(df):,} rows, dtypes: {', '.join(str(t) for t in df.dtypes)}")

    def ours():
        meta_inference_statistics(PandasDataInterface(df))

    ours()  # warm-up: imports and first calls
    plain_pandas(df)
    ours_med, ours_all = timed(ours, args.repeats)
    plain_med, plain_all = timed(lambda: plain_pandas(df), args.repeats)
    print(f"(a) interface construction + statistics: median {ours_med:.3f} s  runs {[round(t, 3) for t in ours_all]}")
    print(f"    plain pandas, same operations:      median {plain_med:.3f} s  runs {[round(t, 3) for t in plain_all]}")
    print(f"    ratio {ours_med / plain_med:.2f} (goal <= 1.5)")

    try:
        from vantorel3.meta import MetaCollection
    except ImportError:
        MetaCollection = None
    if MetaCollection is not None:
        med, runs = timed(lambda: MetaCollection.from_frameport(PandasDataInterface(df)), max(1, args.repeats // 2))
        print(f"    (for reference: construction + the package's own meta inference: median {med:.3f} s)")

    di = PandasDataInterface(df)
    metas = stand_in_metas(di)
    ds = di.get_tf_dataset(profileset=metas, batch_size=args.batch_size)

    def one_pass():
        n = 0
        for batch in ds:
            n += 1
        return n

    one_pass()  # warm-up: traces the dataset pipeline
    med, all_runs = timed(one_pass, args.repeats)
    rows_fed = (di.num_rows // args.batch_size) * args.batch_size
    print(f"(b) one pass of get_tf_dataset, batch {args.batch_size}: median {med:.3f} s, "
          f"{rows_fed / med:,.0f} rows/s (goal >= 1,000,000)  runs {[round(t, 3) for t in all_runs]}")


if __name__ == "__main__":
    main()
