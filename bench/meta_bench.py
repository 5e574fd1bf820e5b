"""Bench of meta inference: ``MetaCollection.from_frameport`` on frames of
twenty mixed columns (integers of low and high cardinality, floats with NaN,
booleans, strings, a datetime with NaT, a timedelta and a sequence id).

For each size it reports the best of K runs of
  * the construction of the pandas data interface (not part of inference),
  * ``MetaCollection.from_frameport`` on a fresh interface, and
  * the pandas statistics that inference reads, called directly on the
    interface's working frame: quantiles of the continuous columns, value
    counts and unique values of the categorical ones, missing-value counts
    of all, and the value counts of a datetime's calendar parts.

Run: .venv/bin/python bench/meta_bench.py [--rows 100000 1000000] [--repeats 3]
"""
import argparse
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

from release_build import require_release_build  # noqa: E402

require_release_build()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vantorel3.frameport import PandasDataInterface  # noqa: E402
from vantorel3.meta import AffineMeta, DatetimeMeta, MetaCollection  # noqa: E402

NUM_QUANTILES = 100


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)

    def holes(values, share):
        values = values.astype(object) if values.dtype.kind in "bO" else values
        values[rng.random(rows) < share] = None if values.dtype == object else np.nan
        return values

    cities = np.array(["paris", "lyon", "nice", "lille", "brest"], dtype=object)
    words = np.array([f"w{i}" for i in range(100)], dtype=object)
    stamps = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365 * 86400, rows), unit="s"))
    stamps[rng.random(rows) < 0.04] = pd.NaT
    low_nullable = pd.array(rng.integers(0, 8, rows), dtype="Int64")
    low_nullable[rng.random(rows) < 0.02] = pd.NA
    high_nullable = pd.array(rng.integers(0, 10**6, rows), dtype="Int64")
    high_nullable[rng.random(rows) < 0.01] = pd.NA
    return pd.DataFrame(
        {
            "int low": rng.integers(0, 5, rows),
            "int low nullable": low_nullable,
            "int mid": rng.integers(0, 30, rows),
            "int high": rng.integers(0, 10**6, rows),
            "int high nullable": high_nullable,
            "int wide": rng.integers(-(10**9), 10**9, rows),
            "float nan": holes(rng.normal(size=rows), 0.1),
            "float uniform": rng.random(rows),
            "float32": rng.random(rows).astype("float32"),
            "float exp": holes(rng.exponential(size=rows), 0.02),
            "float coarse": np.round(rng.normal(size=rows), 1),
            "bool": rng.random(rows) < 0.3,
            "bool none": holes(rng.random(rows) < 0.5, 0.02),
            "city": holes(cities[rng.integers(0, 5, rows)], 0.03),
            "word": words[rng.integers(0, 100, rows)],
            "code": np.array([f"c{i}" for i in range(20)], dtype=object)[rng.integers(0, 20, rows)],
            "stamp": stamps,
            "span": pd.to_timedelta(rng.integers(0, 86400, rows), unit="s"),
            "sequence id": np.arange(rows) * 5 + 100,
            "score": rng.integers(0, 1000, rows).astype("float64") / 10,
        }
    )


def pandas_statistics(df, collection):
    """The pandas calls behind what inference reads, called directly."""
    grid = np.linspace(0, 1, NUM_QUANTILES)
    for name, meta in collection.items():
        s = df[name]
        s.isna().sum()
        if isinstance(meta, DatetimeMeta):
            present = s.dropna()
            present.quantile(grid)
            present.unique()
            for part in (present.dt.hour, present.dt.dayofweek, present.dt.day, present.dt.month, present.dt.year):
                part.unique()
                part.value_counts(normalize=True, sort=False)
        elif isinstance(meta, AffineMeta):
            # The quantiles of a column are post-processed with its distinct values.
            s.quantile(grid)
            s.unique()
        else:
            s.unique()
            s.value_counts(normalize=True, sort=False)


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    results = {}
    for rows in args.rows:
        frame = make_frame(rows)
        build, fp = best_of(args.repeats, lambda: PandasDataInterface(frame))
        interfaces = [PandasDataInterface(frame) for _ in range(args.repeats)]
        infer, collection = best_of(args.repeats, lambda: MetaCollection.from_frameport(interfaces.pop()))
        direct, _ = best_of(args.repeats, lambda: pandas_statistics(fp._df, collection))
        results[rows] = (build, infer, direct)
        kinds = {}
        for meta in collection.values():
            kinds[type(meta).__name__] = kinds.get(type(meta).__name__, 0) + 1
        print(f"{rows:>9} rows: interface {build:7.3f} s  from_frameport {infer:7.3f} s  "
              f"pandas statistics {direct:7.3f} s  ratio {infer / direct:5.2f}  kinds {kinds}")
    if len(args.rows) >= 2:
        small, large = args.rows[0], args.rows[-1]
        growth = results[large][1] / results[small][1]
        print(f"from_frameport growth {small} -> {large} rows: x{growth:.2f} (goal at most x{11 * large / small / 10:.0f})")
        print(f"from_frameport / pandas statistics at {large} rows: {results[large][1] / results[large][2]:.2f} "
              "(goal at most 2)")


if __name__ == "__main__":
    main()
