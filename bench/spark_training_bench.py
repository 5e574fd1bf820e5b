"""Distributed training bench: the same synthesizer fitted on a 200,000-row mixed
Spark table with one worker (training in this process, rows pulled to the driver)
and with two workers (a barrier stage of two tasks), in local[2].

Both runs train the same epochs and steps per epoch with the same batch size per
worker, so the two-worker run sees twice the rows per step. Reported: the wall
time of `fit`, the time from the start of `fit` to the first training step, the
time from the end of training to the end of `fit` (the results travelling back),
and the ratio of the two-worker wall time to the one-worker wall time, as medians
over the repeats (runs alternate, one worker first).

    PYTHONPATH=src .venv/bin/python bench/spark_training_bench.py [--rows 200000]
        [--epochs 2] [--steps 50] [--batch-per-worker 512] [--repeats 3]
"""
import argparse
import glob
import os
import statistics
import sys
import tempfile
import time

from release_build import require_release_build  # noqa: E402

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

import tensorflow as tf  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from vantorel3.synthesizer.rowforge import TableSynthesizer  # noqa: E402


class FirstStep(tf.keras.callbacks.Callback):
    """Writes the wall-clock times of the first training step and of the end of training
    of its process to files."""

    def __init__(self, folder):
        super().__init__()
        self.folder = folder
        self.verbose = 0
        self.seen = False

    def on_train_batch_begin(self, batch, logs=None):
        if not self.seen:
            self.seen = True
            with open(os.path.join(self.folder, f"first-{os.getpid()}"), "w") as f:
                f.write(repr(time.time()))

    def on_train_end(self, logs=None):
        with open(os.path.join(self.folder, f"end-{os.getpid()}"), "w") as f:
            f.write(repr(time.time()))


def mixed_table(spark, rows):
    """Numeric, numeric with missing values, categorical, boolean and date columns."""
    rand = lambda seed: F.rand(seed)  # noqa: E731
    table = spark.range(rows).select(
        (rand(1) * 72 + 18).cast("double").alias("age"),
        F.when(rand(2) < 0.15, None).otherwise(F.randn(3) * 2 + 5).alias("x_nans"),
        F.element_at(F.array(*[F.lit(c) for c in "ABCDEFG"]), (rand(4) * 7).cast("int") + 1).alias("group"),
        F.exp(F.randn(5) * 0.4 + 10).alias("income"),
        (rand(6) < 0.3).alias("flag"),
        F.date_add(F.lit("1930-01-01").cast("date"), (rand(7) * 25000).cast("int")).alias("dob"),
    )
    return table.repartition(4).cache()


def one_fit(table, workers, args, folder):
    for stale in glob.glob(os.path.join(folder, "first-*")) + glob.glob(os.path.join(folder, "end-*")):
        os.remove(stale)
    synthesizer = TableSynthesizer.from_df(table)
    start = time.time()
    synthesizer.fit(
        table,
        batch_size=args.batch_per_worker * workers,
        epochs=args.epochs,
        steps_per_epoch=args.steps,
        num_workers=workers,
        callbacks=[FirstStep(folder)],
        verbose=0,
    )
    wall = time.time() - start
    firsts = [float(open(p).read()) for p in glob.glob(os.path.join(folder, "first-*"))]
    ends = [float(open(p).read()) for p in glob.glob(os.path.join(folder, "end-*"))]
    first = (min(firsts) - start) if firsts else float("nan")
    # From the end of training in the last task to the end of fit: results back to the driver.
    tail = (start + wall - max(ends)) if ends else float("nan")
    return wall, first, tail


def main():
    require_release_build()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--batch-per-worker", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    spark = (
        SparkSession.builder.master("local[2]").appName("spark-training-bench")
        .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
        .config("spark.driver.memory", "4g").getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    table = mixed_table(spark, args.rows)
    print(f"{table.count()} rows, columns {table.columns}; {args.epochs} epochs x {args.steps} steps, "
          f"{args.batch_per_worker} rows per worker and step; {os.cpu_count()} CPUs", flush=True)

    results = {1: [], 2: []}
    with tempfile.TemporaryDirectory() as folder:
        for repeat in range(args.repeats):
            for workers in (1, 2):
                wall, first, tail = one_fit(table, workers, args, folder)
                results[workers].append((wall, first, tail))
                print(f"  repeat {repeat}: {workers} worker(s): fit {wall:6.1f} s, first step after {first:5.1f} s, "
                      f"after training {tail:5.1f} s", flush=True)

    median = {w: statistics.median(r[0] for r in runs) for w, runs in results.items()}
    first = {w: statistics.median(r[1] for r in runs) for w, runs in results.items()}
    tail = {w: statistics.median(r[2] for r in runs) for w, runs in results.items()}
    for workers in (1, 2):
        steps = median[workers] - first[workers] - tail[workers]
        print(f"{workers} worker(s): median fit {median[workers]:.1f} s: {first[workers]:.1f} s to the first step, "
              f"{steps:.1f} s of training steps, {tail[workers]:.1f} s after training")
    print(f"ratio 2 workers / 1 worker: {median[2] / median[1]:.2f} (goal: at most 0.8)")
    spark.stop()


if __name__ == "__main__":
    main()
