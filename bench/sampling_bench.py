"""Bench of the sampling layers: 1,000,000 rows through the sampling
collection of a twenty-feature meta collection (six numbers, four categoricals
of 10 classes, two of 1,000, four booleans and four missing-value indicators),
from random head outputs.

The rows go in chunks (the two 1,000-class heads alone would take 8 GB at
once); the chunk's head outputs are made once and reused. Beside the
collection it times the same TensorFlow draws called directly on the same
tensors in a plain loop: the squeeze of a numeric head, the categorical draw
over the logarithm of a categorical head's probabilities without the
placeholder column, and the draw over an indicator head's. Both paths run
unseeded (global random state) and seeded (the collection's per-feature
stateless streams beside stateless draws with one fixed seed pair).

Each configuration runs in a fresh process per thread count (all cores, then
2), repeats the two paths alternately, and reports medians.

Run: .venv/bin/python bench/sampling_bench.py [--rows 1000000] [--chunk 100000] [--repeats 5]
"""
import argparse
import json
import os
import subprocess
import sys
import time

from release_build import require_release_build  # noqa: E402

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")


def features():
    from vantorel3 import ColumnType
    from vantorel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, MetaCollection, MissingValueMeta

    def gap(name):
        return MissingValueMeta(
            name=name + "_missing_values",
            missing_value_indices=[1, 2],
            possible_missing_values=[None, -1],
            frequencies=[0.5, 0.5],
            proportion_missing=0.1,
        )

    def categorical(name, k, with_gap=False):
        return CategoricalMeta(
            name=name,
            observed_dtype=ColumnType.STRING,
            categories=[f"v{i}" for i in range(k)],
            frequencies=[1.0 / k] * k,
            gapprofile=gap(name) if with_gap else None,
        )

    metas = [AffineMeta(name=f"num{i}", gapprofile=gap(f"num{i}") if i < 3 else None) for i in range(6)]
    metas += [categorical(f"cat10_{i}", 10, with_gap=i == 0) for i in range(4)]
    metas += [categorical(f"cat1000_{i}", 1000) for i in range(2)]
    metas += [
        BooleanMeta(name=f"bool{i}", observed_dtype=ColumnType.BOOLEAN, categories=[False, True], frequencies=[0.4, 0.6])
        for i in range(4)
    ]
    return MetaCollection(metas=metas, num_rows=1000)


def head_outputs(profileset, rows, tf):
    """Random head outputs: a normal value for a number, softmax probabilities over k + 1 classes
    for a categorical or indicator feature of k classes, over 3 for a boolean."""
    from vantorel3.meta import AffineMeta, BooleanMeta

    outputs = {}
    for meta in profileset.metas:
        for feature in (meta, meta.gapprofile):
            if feature is None:
                continue
            if isinstance(feature, AffineMeta):
                outputs[feature.name] = tf.random.normal((rows, 1))
            else:
                width = 3 if isinstance(feature, BooleanMeta) else feature.num_categories + 1
                outputs[feature.name] = tf.nn.softmax(tf.random.normal((rows, width)))
    return outputs


def direct_draws(collection, outputs, tf, seed):
    from vantorel3.layer.drawstages import ContinuousSampling, MissingValueSampling

    sample = {}
    for name, layer in collection.items():
        x = outputs[name]
        if isinstance(layer, ContinuousSampling):
            sample[name] = tf.squeeze(x, axis=-1)
            continue
        logits = tf.math.log(x if isinstance(layer, MissingValueSampling) else x[:, 1:])
        if seed is None:
            drawn = tf.random.categorical(logits, 1, dtype=tf.int32)
        else:
            drawn = tf.random.stateless_categorical(logits, 1, seed=seed, dtype=tf.int32)
        if not isinstance(layer, MissingValueSampling):
            drawn = drawn + 1
        sample[name] = tf.squeeze(drawn, axis=-1)
    return sample


def worker(args):
    import numpy as np
    import tensorflow as tf

    if args.threads:
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
        tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    from vantorel3.layer.drawstages import SamplingLayerCollection

    profileset = features()
    collection = SamplingLayerCollection.from_profileset(profileset)
    outputs = head_outputs(profileset, args.chunk, tf)
    assert len(collection) == len(outputs) == 20
    chunks = args.rows // args.chunk

    def through_collection(seed):
        for i in range(chunks):
            sample = collection(outputs, seed=None if seed is None else seed + i)
        return sample

    def direct(seed):
        for i in range(chunks):
            sample = direct_draws(collection, outputs, tf, None if seed is None else [seed + i, 0])
        return sample

    result = {}
    for label, seed in (("unseeded", None), ("seeded", 7)):
        through_collection(seed), direct(seed)  # warm-up
        times = {"collection": [], "direct": []}
        for _ in range(args.repeats):
            for path, run in (("collection", through_collection), ("direct", direct)):
                start = time.perf_counter()
                sample = run(seed)
                [t.numpy() for t in sample.values()]
                times[path].append(time.perf_counter() - start)
        result[label] = {path: float(np.median(ts)) for path, ts in times.items()}
    print(json.dumps(result))


def main():
    require_release_build()
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--chunk", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    print(f"{args.rows:,} rows of 20 features in chunks of {args.chunk:,}; medians of {args.repeats} runs")
    for threads in (0, 2):
        command = [sys.executable, __file__, "--worker", "--threads", str(threads)]
        command += ["--rows", str(args.rows), "--chunk", str(args.chunk), "--repeats", str(args.repeats)]
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1]
        result = json.loads(out)
        cores = f"all {os.cpu_count()} cores" if threads == 0 else f"{threads} threads"
        for label, times in result.items():
            ratio = times["collection"] / times["direct"]
            print(
                f"{cores:>14} {label:>9}: collection {times['collection']:.3f} s ({args.rows / times['collection']:,.0f} rows/s), "
                f"direct {times['direct']:.3f} s ({args.rows / times['direct']:,.0f} rows/s), ratio {ratio:.2f}"
            )


if __name__ == "__main__":
    main()
