"""Resident memory of profiling table after table, and of a dropped synthesizer.

(a) profiles one frame of ``--rows`` rows after another: a ``PandasDataInterface``
    over the frame and a ``MetaCollection`` from it (every statistic that meta
    inference asks for), then drops the frame, the interface and the
    collection, and prints the process's resident memory after each table;
(b) builds a ``TableSynthesizer`` from a frame of ``--synth-rows`` rows, drops
    it with its frame, and prints what the process kept of it.

Every figure is read after ``gc.collect()`` and glibc's ``malloc_trim(0)``, so
it counts live memory rather than freed pages the allocator holds on to.  A
warm-up table of a thousand rows goes first, so lazy imports and one-time
set-up of pandas and TensorFlow are not counted.

Run: .venv/bin/python bench/profile_memory.py [--rows N] [--tables K] [--synth-rows M] [--synths J]
"""
import argparse
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

from release_build import require_release_build  # noqa: E402
from resident import MIB, resident_mib  # noqa: E402

require_release_build()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vantorel3.frameport import PandasDataInterface  # noqa: E402
from vantorel3.meta import MetaCollection  # noqa: E402
from vantorel3.synthesizer import TableSynthesizer  # noqa: E402


def make_frame(rows, seed):
    """Numbers with missing values, a whole-number column, a category, a flag and a timestamp."""
    rng = np.random.default_rng(seed)
    real = rng.normal(size=rows)
    real[rng.random(rows) < 0.1] = np.nan
    whole = rng.integers(0, 1000, rows).astype("float64")
    whole[rng.random(rows) < 0.05] = np.nan
    city = np.array(["paris", "lyon", "nice", "lille", "brest"], dtype=object)[rng.integers(0, 5, rows)]
    city[rng.random(rows) < 0.03] = None
    stamp = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365 * 86400, rows), unit="s"))
    stamp[rng.random(rows) < 0.04] = pd.NaT
    return pd.DataFrame(
        {
            "real": real,
            "whole number": whole,
            "count": rng.integers(0, 50, rows),
            "income": rng.lognormal(10, 1, rows),
            "city": city,
            "flag": rng.random(rows) < 0.5,
            "stamp": stamp,
        }
    )


def profile(df):
    MetaCollection.from_frameport(PandasDataInterface(df))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--tables", type=int, default=6)
    parser.add_argument("--synth-rows", type=int, default=400_000)
    parser.add_argument("--synths", type=int, default=2)
    args = parser.parse_args()

    profile(make_frame(1000, seed=0))
    TableSynthesizer.from_df(make_frame(1000, seed=0))

    print(f"(a) profiling {args.tables} frames of {args.rows:,} rows, one after another")
    start = resident_mib()
    print(f"    before the first table: {start:8.1f} MiB")
    after = [start]
    for k in range(args.tables):
        df = make_frame(args.rows, seed=k + 1)
        frame_mib = df.memory_usage(deep=True).sum() / MIB
        profile(df)
        del df
        after.append(resident_mib())
        print(f"    after table {k + 1} (frame {frame_mib:.0f} MiB, dropped): {after[-1]:8.1f} MiB "
              f"({after[-1] - after[-2]:+.1f})")
    steps = np.diff(after[1:]) if len(after) > 2 else np.diff(after)
    print(f"    growth per table after the first: median {np.median(steps):+.1f} MiB; "
          f"whole run {after[-1] - start:+.1f} MiB")

    print(f"(b) a synthesizer built from a frame of {args.synth_rows:,} rows, then dropped")
    left = []
    for k in range(args.synths):
        before = resident_mib()
        df = make_frame(args.synth_rows, seed=100 + k)
        synth = TableSynthesizer.from_df(df)
        built = resident_mib()
        del synth, df
        dropped = resident_mib()
        left.append(dropped - before)
        print(f"    synthesizer {k + 1}: before {before:8.1f} MiB, built {built:8.1f} MiB, "
              f"dropped {dropped:8.1f} MiB: left behind {dropped - before:+.1f} MiB")
    print(f"    left behind per synthesizer: median {np.median(left):+.1f} MiB")


if __name__ == "__main__":
    main()
