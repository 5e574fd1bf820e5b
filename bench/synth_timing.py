"""Fit and sampling time of our synthesizer alone, in this process, on a table the
synthesizer bench has saved (run bench/synth_bench.py once to write it).

Run it by hand with the checkout to time, pinned to the cores to use, alternating builds:

    BENCH_THREADS=2 PYTHONPATH=<checkout>/src taskset -c 2,3 <checkout>/.venv/bin/python \
        bench/synth_timing.py --table bench/peers/work/census/train

Prints the fit time and the median and minimum of ``--repeats`` samples of ``--rows`` rows
(one warm-up sample first), free of the bench's scoring and process start-up.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from synth_worker import Ours, load_table  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", required=True, help="a table folder saved by the synthesizer bench")
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--rows", type=int, default=32000)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    frame = load_table(args.table)
    ours = Ours(epochs=args.epochs, seed=args.seed)
    start = time.perf_counter()
    ours.fit(frame)
    fit = time.perf_counter() - start
    ours.sample(args.rows)
    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        ours.sample(args.rows)
        times.append(time.perf_counter() - start)
    print(f"fit {fit:.2f} s ({args.epochs} epochs), sample of {args.rows} rows: "
          f"median {statistics.median(times):.3f} s, min {min(times):.3f} s", flush=True)


if __name__ == "__main__":
    main()
