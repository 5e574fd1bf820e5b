"""Time of one training epoch of our synthesizer, and of one pass of the pandas training-feed
preparation, on a table the synthesizer bench has saved, for the checkout on PYTHONPATH.

Run it by hand, pinned, with the checkout to time on PYTHONPATH; its in-place build must be the
Release one (VANTOREL_BUILD_DIR names that build's folder, relative to the checkout; a worktree
without a .venv of its own runs with the main checkout's):

    BENCH_THREADS=4 VANTOREL_BUILD_DIR=build/rel PYTHONPATH=<checkout>/src taskset -c 4-7 \
        .venv/bin/python bench/epoch_timing.py --table <folder>

The table is one the synthesizer bench writes (``prepare("census", <workdir>)`` of
bench/synth_bench.py writes <workdir>/census/train, 32,000 rows, without running any peer).

The fit makes ``--epochs`` passes over the rows (steps_per_epoch = ceil(rows / batch), as the
synthesizer bench does), each timed on its own; the first is a warm-up (tracing) and is left out
of the median.  The span of the others is printed on the monotonic clock, which ``perf record -k
CLOCK_MONOTONIC`` stamps its samples with.  The feed preparation is ``_prepare_df_for_tensorflow``
of the table's PandasDataInterface with the synthesizer's metas, the work done at the start of
every pass of the training feed; its median is over ``--repeats`` calls, after a warm-up call.
Where the interface has it, the check of the frame against the metas that every fit of a pandas
frame makes once is timed the same way.
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from release_build import require_release_build  # noqa: E402
from synth_worker import load_table  # noqa: E402

import vantorel3  # noqa: E402

# The build checked is that of the checkout the package is imported from, which need not be
# this file's own.
CHECKOUT = Path(vantorel3.__file__).resolve().parents[2]
os.environ["VANTOREL_BUILD_DIR"] = str(CHECKOUT / os.environ.get("VANTOREL_BUILD_DIR", "build/dev"))
require_release_build()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", required=True, help="a table folder the synthesizer bench saved")
    parser.add_argument("--epochs", type=int, default=6, help="epochs of the fit, the first one a warm-up")
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=21, help="calls of the feed preparation")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    import tensorflow as tf

    threads = int(os.environ.get("BENCH_THREADS", "2"))
    tf.config.threading.set_intra_op_parallelism_threads(threads)
    tf.config.threading.set_inter_op_parallelism_threads(threads)
    from vantorel3.frameport import PandasDataInterface
    from vantorel3.synthesizer import TableSynthesizer
    from vantorel3.utils.random import set_random_seed

    set_random_seed(args.seed)
    frame = load_table(args.table)
    print(f"checkout {CHECKOUT}, table {args.table}: {len(frame):,} rows, {threads} threads", flush=True)

    class EpochTimes(tf.keras.callbacks.Callback):
        def __init__(self):
            super().__init__()
            self.spans = []

        def on_epoch_begin(self, epoch, logs=None):
            self.spans.append([time.perf_counter(), None])

        def on_epoch_end(self, epoch, logs=None):
            self.spans[-1][1] = time.perf_counter()

    synth = TableSynthesizer.from_df(frame)
    batch = min(args.batch_size, len(frame))
    timer = EpochTimes()
    synth.fit(frame, batch_size=batch, epochs=args.epochs, steps_per_epoch=max(1, -(-len(frame) // batch)),
              callbacks=[timer], verbose=0)
    spans = timer.spans[1:] or timer.spans
    timed = [end - begin for begin, end in spans]
    print(f"epochs (s): {' '.join(f'{end - begin:.3f}' for begin, end in timer.spans)}", flush=True)
    print(f"epoch: median {statistics.median(timed):.3f} s, min {min(timed):.3f} s over {len(timed)} epochs "
          f"after the first (monotonic clock {spans[0][0]:.3f} to {spans[-1][1]:.3f})", flush=True)

    frameport, profileset = PandasDataInterface(frame), synth.profileset
    frameport._prepare_df_for_tensorflow(profileset)
    report("feed preparation", lambda: frameport._prepare_df_for_tensorflow(profileset), args.repeats)
    if hasattr(frameport, "_misfits"):  # the check of a frame against the metas, once per fit
        report("frame check", lambda: frameport._misfits(profileset), args.repeats)


def report(label, call, repeats):
    """Prints the median and the minimum time of `repeats` calls of `call`."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    print(f"{label}: median {statistics.median(times) * 1e3:.2f} ms, min {min(times) * 1e3:.2f} ms "
          f"over {len(times)} calls", flush=True)

if __name__ == "__main__":
    main()
