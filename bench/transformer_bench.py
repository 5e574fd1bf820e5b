"""Bench of the transformer collections on a ten-column mixed table (numbers
with missing values, a datetime with missing values, categories of low and
high cardinality, a boolean with missing values).

(a) rows per second of one pass of ``get_tf_dataset`` at batch size 1024 on
    1,000,000 rows, mapped through the forward collection, beside the same
    pipeline without the map (goal: the mapped pipeline keeps at least 80% of
    the unmapped rate);
(b) the forward map alone: microseconds per batch of one batch repeated in a
    dataset, mapped sequentially, less the same dataset unmapped (what the
    map adds to each batch of (a) when nothing overlaps it);
(c) the floor under (b): microseconds per batch of writing the forward
    map's one-hot features alone from their slot indices, the part of the
    map's work that any map giving these features does;
(d) rows per second of the inverse collection on 100,000 sampled rows (the
    forward features turned back into the sampled form).

Medians of several runs in one process, interleaved so that every pipeline
sees the same machine load; beside the rows per second, the process's CPU
time per batch (all its threads), which varies less than the rates on a
shared machine.

Run: .venv/bin/python bench/transformer_bench.py [--rows N] [--repeats K]
     (taskset -c 0,1 .venv/bin/python bench/transformer_bench.py: on two cores)
"""
import argparse
import os
import statistics
import time

from release_build import require_release_build  # noqa: E402

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantorel3.frameport import PandasDataInterface  # noqa: E402
from vantorel3.meta import MetaCollection  # noqa: E402
from vantorel3.transformer import TransformerCollection  # noqa: E402


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    amount = rng.lognormal(3.0, 1.0, rows)
    amount[rng.random(rows) < 0.05] = np.nan
    ratio = rng.normal(size=rows)
    ratio[rng.random(rows) < 0.1] = np.nan
    count = rng.integers(0, 1000, rows)
    score = rng.random(rows).astype("float32")
    stamps = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365 * 86400, rows), unit="s"))
    stamps[rng.random(rows) < 0.04] = pd.NaT
    cities = np.array(["paris", "lyon", "nice", "lille", "brest"], dtype=object)[rng.integers(0, 5, rows)]
    cities[rng.random(rows) < 0.03] = None
    products = np.array([f"product-{i:04d}" for i in range(200)], dtype=object)[rng.integers(0, 200, rows)]
    channels = np.array([f"channel-{i}" for i in range(20)], dtype=object)[rng.integers(0, 20, rows)]
    levels = rng.integers(0, 10, rows)
    flags = (rng.random(rows) < 0.5).astype(object)
    flags[rng.random(rows) < 0.02] = None
    return pd.DataFrame(
        {
            "amount": amount,
            "ratio": ratio,
            "count": count,
            "score": score,
            "stamp": stamps,
            "city": cities,
            "product": products,
            "channel": channels,
            "level": levels,
            "flag": flags,
        }
    )


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), times


def load():
    return "load average " + ", ".join(f"{v:.1f}" for v in os.getloadavg())


def one_pass(ds):
    n = 0
    for _ in ds:
        n += 1
    return n


def sampled_form(features, collection):
    """Forward features as the models return them: one-hot slots become class
    indices in the dtype each inverse categorical or boolean transformer reads."""
    index_dtypes = {}
    for t in collection.transformers:
        if type(t).__name__ == "CategoricalTransformer":
            index_dtypes[t._col] = tf.int64 if t.dtype == "int64" else tf.int32
        elif type(t).__name__ == "BooleanTransformer":
            index_dtypes[t._col] = tf.int32
    out = {}
    for name, value in features.items():
        if name in index_dtypes:
            out[name] = tf.argmax(value, axis=1, output_type=index_dtypes[name])
        elif len(value.shape) == 1:
            out[name] = value
    return out


def main():
    require_release_build()
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--sampled-rows", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=1024)
    args = parser.parse_args()

    df = make_frame(args.rows)
    di = PandasDataInterface(df)
    t0 = time.perf_counter()
    metas = MetaCollection.from_frameport(di)
    print(f"frame: {len(df):,} rows, {len(df.columns)} columns; meta inference {time.perf_counter() - t0:.1f} s")
    forward = TransformerCollection.from_profileset(metas)
    inverse = TransformerCollection.from_profileset(metas, inverse=True)
    print("forward members:", ", ".join(t.name for t in forward.transformers))

    # The map runs on tf.data's own threads (num_parallel_calls), overlapping
    # the generator that feeds the batches; each op of a batch of 1024 rows
    # runs on the thread that calls it (sharding such small ops over the
    # intra-op pool costs more than it saves).  Both pipelines get the same
    # options.  For reference, the map without parallel calls as well.
    options = tf.data.Options()
    options.threading.max_intra_op_parallelism = 1
    ds = di.get_tf_dataset(metas, args.batch_size).with_options(options)
    pipelines = {
        "unmapped": ds,
        "mapped": ds.map(forward, num_parallel_calls=tf.data.AUTOTUNE),
        "mapped, sequential": ds.map(forward),
    }
    for pipeline in pipelines.values():
        one_pass(pipeline)  # warm-up: traces the pipelines
    rows_fed = (di.num_rows // args.batch_size) * args.batch_size
    batches = rows_fed // args.batch_size
    runs = {name: [] for name in pipelines}
    cpu = {name: [] for name in pipelines}
    cores = len(os.sched_getaffinity(0))
    print(f"(a) get_tf_dataset, batch {args.batch_size}, {cores} of {os.cpu_count()} CPUs; before: {load()}")
    for _ in range(args.repeats):  # interleaved, so all see the same machine load
        for name, pipeline in pipelines.items():
            c0 = time.process_time()
            runs[name].append(timed(lambda: one_pass(pipeline), 1)[0])
            cpu[name].append(time.process_time() - c0)
    rates = {name: rows_fed / statistics.median(times) for name, times in runs.items()}
    for name, times in runs.items():
        per_batch = statistics.median(cpu[name]) / batches * 1e6
        print(f"    {name:20s} {rates[name]:>12,.0f} rows/s  {rates[name] / rates['unmapped']:6.1%}  "
              f"CPU {per_batch:6.0f} us/batch  runs {[round(t, 3) for t in times]}")
    print(f"    goal: mapped >= 80% of unmapped; after: {load()}")

    batch = next(iter(ds))
    fixed = tf.data.Dataset.from_tensors(batch).repeat(batches).with_options(options)
    alone = {"unmapped": fixed, "mapped": fixed.map(forward)}
    wall, cpu = {name: [] for name in alone}, {name: [] for name in alone}
    for pipeline in alone.values():
        one_pass(pipeline)
    for _ in range(args.repeats):
        for name, pipeline in alone.items():
            c0 = time.process_time()
            wall[name].append(timed(lambda: one_pass(pipeline), 1)[0])
            cpu[name].append(time.process_time() - c0)
    added = {what: (statistics.median(t["mapped"]) - statistics.median(t["unmapped"])) / batches * 1e6
             for what, t in (("wall", wall), ("CPU", cpu))}
    print(f"(b) the forward map alone, sequential: {added['wall']:.0f} us/batch wall, {added['CPU']:.0f} us/batch CPU; "
          f"{load()}")

    # The one-hot features of one batch are most of the bytes the map writes
    # (the inputs are a few bytes a row); written from their slot indices
    # alone, they show how much of (b) no choice of operations removes.
    features = forward(dict(batch))
    slots = {name: tf.argmax(value, axis=1, output_type=tf.int32)
             for name, value in features.items() if len(value.shape) == 2}
    depths = {name: features[name].shape[1] for name in slots}
    written = sum(features[name].numpy().nbytes for name in slots)
    fixed_slots = tf.data.Dataset.from_tensors(slots).repeat(batches).with_options(options)
    floor = {"slots": fixed_slots,
             "one-hot": fixed_slots.map(lambda d: {k: tf.one_hot(v, depths[k], axis=1) for k, v in d.items()})}
    wall, cpu = {name: [] for name in floor}, {name: [] for name in floor}
    for pipeline in floor.values():
        one_pass(pipeline)
    for _ in range(args.repeats):
        for name, pipeline in floor.items():
            c0 = time.process_time()
            wall[name].append(timed(lambda: one_pass(pipeline), 1)[0])
            cpu[name].append(time.process_time() - c0)
    added = {what: (statistics.median(t["one-hot"]) - statistics.median(t["slots"])) / batches * 1e6
             for what, t in (("wall", wall), ("CPU", cpu))}
    print(f"(c) the one-hot features alone ({len(slots)} columns, {written / 1024:,.0f} KiB a batch): "
          f"{added['wall']:.0f} us/batch wall, {added['CPU']:.0f} us/batch CPU; {load()}")

    sample_ds = di.get_tf_dataset(metas, args.sampled_rows)
    batch = next(iter(sample_ds))
    sampled = sampled_form(forward(dict(batch)), inverse)
    inverse(dict(sampled))  # warm-up: builds the lookup tables
    med, runs = timed(lambda: inverse(dict(sampled)), args.repeats)
    print(f"(d) inverse collection on {args.sampled_rows:,} sampled rows: median {med * 1000:.1f} ms, "
          f"{args.sampled_rows / med:,.0f} rows/s  runs {[round(t, 4) for t in runs]}")


if __name__ == "__main__":
    main()
