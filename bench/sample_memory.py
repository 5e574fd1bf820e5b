"""Resident memory of sampling again and again from one trained synthesizer.

Fits one ``TableSynthesizer`` on a 19-column table (floats, integers,
categories, a flag, a datetime, a float and a category column with missing
values, and a wide integer column), with a tiny training, then samples
``--calls`` times ``--rows`` rows, dropping each frame, and prints after each
call the process's resident memory, the live TensorFlow tensors and the
call's time.  A warm-up call goes first, so one-time set-up is not counted.
The summary gives the growth per call (least-squares slope of the resident
memory over the calls, and the growth over the second half of the calls,
after the allocator has settled) and the median time of a call.

Nothing seeds TensorFlow's global random state unless ``--global-seed`` is
given: with a global seed set, TensorFlow gives every eager draw from that
state an operation seed of its own and keeps a kernel for each, so unseeded
sampling then grows by some tens of KiB per draw whatever the synthesizer
does.

Every memory figure is read after ``gc.collect()`` and glibc's
``malloc_trim(0)``, so it counts live memory rather than freed pages the
allocator holds on to.  The figures of memory do not depend on the build
type; the times do, and the build type is printed with them.

Run: .venv/bin/python bench/sample_memory.py [--rows 200000] [--calls 30] [--seed N] [--global-seed N]
"""
import argparse
import gc
import os
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402

from release_build import build_type  # noqa: E402
from resident import MIB, resident_mib  # noqa: E402

from vantorel3.synthesizer import TableSynthesizer  # noqa: E402

def live_tensors():
    return sum(1 for o in gc.get_objects() if isinstance(o, tf.Tensor))


def make_frame(rows, seed):
    """Nineteen columns of every kind the synthesizer models."""
    rng = np.random.default_rng(seed)
    cols = {f"real{i}": rng.normal(size=rows) for i in range(6)}
    cols.update({f"whole{i}": rng.integers(0, 100, rows) for i in range(4)})
    cols.update({f"cat{i}": rng.choice(list("abcde"), rows) for i in range(4)})
    cols["flag"] = rng.random(rows) < 0.3
    cols["when"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, rows), unit="D")
    gappy = rng.normal(size=rows)
    gappy[rng.random(rows) < 0.2] = np.nan
    cols["gappy"] = gappy
    cols["gappy_cat"] = rng.choice(np.array(["p", "q", None], dtype=object), rows)
    cols["wide"] = rng.integers(0, 10**9, rows)
    return pd.DataFrame(cols)


def slope(values):
    """Least-squares growth per step of a sequence."""
    x = np.arange(len(values), dtype=float)
    return float(np.polyfit(x, np.asarray(values, dtype=float), 1)[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--calls", type=int, default=30)
    parser.add_argument("--seed", type=int, default=None, help="seed of every sample call (default: none)")
    parser.add_argument("--global-seed", type=int, default=None, help="TensorFlow's global seed (default: unset)")
    args = parser.parse_args()

    if args.global_seed is not None:
        tf.random.set_seed(args.global_seed)
    df = make_frame(2_000, seed=0)
    synth = TableSynthesizer.from_df(df)
    synth.fit(df, epochs=1, steps_per_epoch=2, verbose=0)
    del df

    synth.sample(args.rows, seed=args.seed)  # warm-up
    start_rss, start_tensors = resident_mib(), live_tensors()
    print(
        f"{build_type() or 'unknown'} build; {args.calls} calls of {args.rows:,} rows on 19 columns, "
        f"sample seed {args.seed}, global seed {args.global_seed}"
    )
    print(f"after warm-up: {start_rss:.1f} MiB resident, {start_tensors} live tensors")
    rss, times = [start_rss], []
    for call in range(1, args.calls + 1):
        began = time.perf_counter()
        frame = synth.sample(args.rows, seed=args.seed)
        times.append(time.perf_counter() - began)
        del frame
        rss.append(resident_mib())
        print(
            f"call {call:>3}: {rss[-1]:8.1f} MiB ({rss[-1] - start_rss:+7.1f}), "
            f"{live_tensors() - start_tensors:+5d} tensors, {times[-1]:.3f} s",
            flush=True,
        )
    half = args.calls // 2
    print(
        f"growth {slope(rss):+.2f} MiB per call ({rss[-1] - start_rss:+.1f} MiB over {args.calls} calls), "
        f"{(rss[-1] - rss[half]) / (args.calls - half):+.2f} MiB per call over the last {args.calls - half}; "
        f"median call {statistics.median(times):.3f} s"
    )


if __name__ == "__main__":
    main()
