"""Throughput of the privacy masks on a pandas column, beside the closest vectorised pandas operation.

Run by hand:  .venv/bin/python bench/mask_bench.py [--n 1000000] [--cipher-n N] [--repeat 3]

For every mask it prints values per second of ``mask.transform`` (the native
column kernel where the mask has one), of the plain native hook loop
(``veilloop.apply`` calling ``mask._mask`` once per value) and of the pandas
counterpart, and the ratio mask time / pandas time.  The two encryption masks
build their cipher for every value (a few thousand values per second), so
``--cipher-n`` may shorten their column for a quick run; their rate does not
depend on the column length.  Slow masks are timed once, the others take the
best of ``--repeat`` runs.
"""
import argparse
import os
import string
import sys
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

from release_build import require_release_build  # noqa: E402

require_release_build()

import numpy as np
import pandas as pd

from vantorel3.mask import (
    BucketingMask,
    CryptographicHashingMask,
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
    RedactionMask,
    ReplacementMask,
    TimeExtractionMask,
)
from vantorel3.mask import veilloop


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def texts(n, length, seed=0):
    rng = np.random.default_rng(seed)
    alphabet = np.array(list(string.ascii_letters + string.digits))
    codes = rng.integers(0, len(alphabet), (n, length))
    return pd.Series(["".join(row) for row in alphabet[codes]], dtype=object)


def hook_loop(mask, series, exo=()):
    values = series.to_numpy(dtype=object)
    missing = np.asarray(pd.isna(values), dtype=bool)
    return lambda: veilloop.apply(mask._mask, values, missing, [e.to_numpy(dtype=object) for e in exo])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--cipher-n", type=int, default=None, help="values for the two encryption masks (default: --n)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    n, repeat = args.n, args.repeat
    cipher_n = args.cipher_n or n
    rng = np.random.default_rng(1)

    words = texts(n, 16)
    numbers = pd.Series(rng.uniform(-10, 110, n))
    stamps = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 4 * 365 * 86400, n), unit="s"))
    entities = pd.Series(rng.integers(0, 10_000, n))
    entity_days = {entity: entity % 11 - 5 for entity in range(10_000)}

    cases = [
        ("RedactionMask (portion 0.5, '*')", RedactionMask(columns=["c"], portion=0.5, replacement_value="*"), words, (),
         "str.slice_replace", lambda: words.str.slice_replace(0, 8, "********")),
        ("ReplacementMask ('[0-9]+' -> '#')", ReplacementMask(columns=["c"], pattern="[0-9]+", replacement_value="#"), words, (),
         "str.replace(regex)", lambda: words.str.replace("[0-9]+", "#", regex=True)),
        ("BucketingMask (global, width 10)", BucketingMask(columns=["c"], bucket_size=10, lower_bound=0, upper_bound=100), numbers, (),
         "pd.cut", lambda: pd.cut(numbers, bins=np.arange(0, 111, 10), right=False)),
        ("BucketingMask (custom, 3 buckets)", BucketingMask(columns=["c"], bucket_config=[
            {"min": -1e9, "max": 30, "replacement_value": "low"}, {"min": 30, "max": 70}, {"min": 70, "max": 1e9}]), numbers, (),
         "pd.cut", lambda: pd.cut(numbers, bins=[-1e9, 30, 70, 1e9])),
        ("TimeExtractionMask (HOUR_OF_DAY)", TimeExtractionMask(columns=["c"], time_part="HOUR_OF_DAY"), stamps, (),
         ".dt.hour", lambda: stamps.dt.hour),
        ("TimeExtractionMask (WEEK_OF_YEAR)", TimeExtractionMask(columns=["c"], time_part="WEEK_OF_YEAR"), stamps, (),
         ".dt.isocalendar().week", lambda: stamps.dt.isocalendar().week),
        ("DateShiftMask (global shift)", DateShiftMask(columns=["c"], maintain_diff=True, seed=1), stamps, (),
         "+ Timedelta", lambda: stamps + pd.Timedelta(days=3)),
        ("DateShiftMask (per value, crypto)", DateShiftMask(columns=["c"]), stamps, (),
         "+ Timedelta", lambda: stamps + pd.Timedelta(days=3)),
        ("DateShiftMask (10k entities)", DateShiftMask(columns=["c"], maintain_diff=True, entity_col="e", seed=1), stamps, (entities,),
         "+ Timedelta", lambda: stamps + pd.Timedelta(days=3)),
        # The same mode against the pandas operation that also looks up a
        # shift per entity: a mapping of the entity column, then the addition.
        ("DateShiftMask (10k entities)", DateShiftMask(columns=["c"], maintain_diff=True, entity_col="e", seed=1), stamps, (entities,),
         "map entity + to_timedelta", lambda: stamps + pd.to_timedelta(entities.map(entity_days), unit="D")),
        ("FormatPreservingHashingMask", FormatPreservingHashingMask(columns=["c"], salt="s" * 32), words, (), None, None),
        ("CryptographicHashingMask", CryptographicHashingMask(columns=["c"], seed="k" * 32), words, (), None, None),
        ("FormatPreservingEncryptionMask", FormatPreservingEncryptionMask(
            columns=["c"], key="EF4359D8D580AA4F7F036D6F04FC6A94", tweak="D8E7920AFA330A73"), words.iloc[:cipher_n], (), None, None),
        ("DeterministicEncryptionMask", DeterministicEncryptionMask(columns=["c"], key="0123456789abcdef0123456789abcdef"),
         words.iloc[:cipher_n], (), None, None),
    ]

    print(f"{'mask':36} {'values':>9} {'transform/s':>13} {'hook loop/s':>13} {'pandas op':>24} {'pandas/s':>13} {'ratio':>6}")
    for title, mask, column, exo, pandas_name, pandas_op in cases:
        frame = pd.DataFrame({"c": column, **({"e": exo[0]} if exo else {})})
        slow = isinstance(mask, (FormatPreservingHashingMask, FormatPreservingEncryptionMask, DeterministicEncryptionMask))
        reps = 1 if slow else repeat
        t_mask = best(lambda: mask.transform(frame), reps)
        t_hook = best(hook_loop(mask, column, exo), 1)
        line = f"{title:36} {len(column):9d} {len(column) / t_mask:13,.0f} {len(column) / t_hook:13,.0f}"
        if pandas_op is not None:
            t_pd = best(pandas_op, repeat)
            line += f" {pandas_name:>24} {len(column) / t_pd:13,.0f} {t_mask / t_pd:6.2f}"
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
