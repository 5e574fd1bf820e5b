"""Training-step time of a DeepTableModel built by the ModelFactory, beside the same network
written with stock Keras layers; peak memory; and the model collection's sampling rate.

    PYTHONPATH=src .venv/bin/python bench/model_bench.py [--rows 50000] [--steps 20] [--repeats 7]

The table has fifteen mixed columns (numbers with and without missing values, categories,
booleans, a datetime, a row index and a high-cardinality code).  The factory gives the index
an EnumerationModel, the code a SamplingModel and the rest one DeepTableModel, which trains
in memory with Keras's fit on the data interface's dataset mapped through the forward
transformers, batch size 1024.

The stock network has the same inputs, widths and heads: the inputs joined, an encoder of
residual blocks (Dense projection, six times batch normalisation, dropout and Dense, a sum
and a batch normalisation), a Gaussian latent code of width 32 with its Kullback-Leibler
term, a decoder of the same blocks, and one Dense head per output with the same width and
activation, compiled with Keras's own losses and the same Adam; it trains with `model.fit`
on the same dataset split into (inputs, targets).  After a warm-up epoch each network
trains `--repeats` epochs of `--steps` steps, the two alternating; the script prints the
median time of one step for each and their ratio, once with every batch going through the
forward transformers (as the synthesizer trains) and once on the same batches held in memory
(the networks alone).

Peak memory is the process's peak resident set size (ru_maxrss), read once after the deep
model's warm-up (table, pipeline and deep model only) and once at the end.
"""
import argparse
import os
import resource
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

from release_build import require_release_build  # noqa: E402

require_release_build()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantorel3.frameport import PandasDataInterface  # noqa: E402
from vantorel3.meta import MetaCollection  # noqa: E402
from vantorel3.model import ModelFactory  # noqa: E402
from vantorel3.model.models import DeepTableModel  # noqa: E402
from vantorel3.transformer import TransformerCollection  # noqa: E402
from stock_keras import StockSampling  # noqa: E402

keras = tf.keras
BATCH, LATENT, UNITS, RESIDUALS, DEPTH = 1024, 32, 64, 2, 6


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)

    def holes(values, share):
        values = values.astype(object) if values.dtype.kind in "bO" else values.astype(float)
        values[rng.random(rows) < share] = None if values.dtype == object else np.nan
        return values

    cities = np.array(["paris", "lyon", "nice", "lille", "brest", "metz"], dtype=object)
    return pd.DataFrame(
        {
            "row": np.arange(rows),
            "age": rng.integers(18, 90, rows),
            "income": holes(rng.gamma(2.0, 20_000.0, rows), 0.1),
            "score": rng.normal(size=rows),
            "ratio": rng.random(rows),
            "debt": holes(rng.exponential(5_000.0, rows), 0.05),
            "city": holes(cities[rng.integers(0, 6, rows)], 0.03),
            "segment": np.array(list("abcd"), dtype=object)[rng.integers(0, 4, rows)],
            "rating": rng.integers(1, 6, rows),
            "active": rng.random(rows) < 0.7,
            "member": holes(rng.random(rows) < 0.4, 0.02),
            "signup": pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365 * 86400, rows), "s")),
            "children": rng.poisson(1.2, rows),
            "visits": rng.negative_binomial(3, 0.2, rows),
            "code": np.array([f"c{i:03d}" for i in range(300)], dtype=object)[rng.integers(0, 300, rows)],
        }
    )


def stock_stack(x):
    for _ in range(RESIDUALS):
        projection = keras.layers.Dense(UNITS)(x)
        h = projection
        for _ in range(DEPTH):
            h = keras.layers.BatchNormalization()(h)
            h = keras.layers.Dropout(0.2)(h)
            h = keras.layers.Dense(UNITS, activation="relu", use_bias=False)(h)
        x = keras.layers.BatchNormalization()(keras.layers.Add()([h, projection]))
    return x


def stock_model(deep):
    """The deep model's network in stock Keras: same inputs, widths, heads and optimizer."""
    inputs = {name: keras.Input((tensor.shape[-1],), name=name) for name, tensor in zip(deep.input_names, deep.inputs)}
    joined = keras.layers.Concatenate(axis=1)([inputs[name] for name in deep.input_names])
    encoding = stock_stack(joined)
    z = StockSampling()([keras.layers.Dense(LATENT)(encoding), keras.layers.Dense(LATENT)(encoding)])
    decoded = stock_stack(z)
    outputs, losses = {}, {}
    for name, head in deep.output_collection.items():
        dense = head.exitstage
        outputs[name] = keras.layers.Dense(dense.units, activation=dense.activation, name=f"{name}_head")(decoded)
        if dense.units == 1 and dense.activation.__name__ == "linear":
            losses[name] = keras.losses.MeanSquaredError()
        elif dense.units == 1:
            losses[name] = keras.losses.BinaryCrossentropy()
        else:
            losses[name] = keras.losses.CategoricalCrossentropy()
    model = keras.Model(inputs, outputs)
    model.compile(optimizer=keras.optimizers.Adam(learning_rate=0.001, clipnorm=1.0), loss=losses)
    return model


def stock_dataset(dataset, model):
    """The same batches as (inputs, targets), the targets shaped as the heads' outputs."""
    names = list(model.input_names)
    widths = {name: tensor.shape[-1] for name, tensor in model.output.items()}

    def split(batch):
        targets = {name: tf.reshape(batch[name], (-1, width)) for name, width in widths.items()}
        return {name: batch[name] for name in names}, targets

    return dataset.map(split)


def step_time(model, data, steps):
    start = time.perf_counter()
    model.fit(data, epochs=1, steps_per_epoch=steps, verbose=0)
    return (time.perf_counter() - start) / steps


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--sample-rows", type=int, default=100_000)
    args = parser.parse_args()

    tf.keras.utils.set_random_seed(0)
    frame = make_frame(args.rows)
    frameport = PandasDataInterface(frame)
    profileset = MetaCollection.from_frameport(frameport)
    models = ModelFactory().build_learnerset(profileset=profileset)
    print("models:", ", ".join(f"{type(m).__name__}{list(m.profileset.keys())}" for m in models.models))
    deep = next(m for m in models.models if isinstance(m, DeepTableModel))
    forward = TransformerCollection.from_profileset(profileset)
    dataset = frameport.get_tf_dataset(profileset, BATCH).repeat().map(forward).prefetch(2)

    start = time.perf_counter()
    # The collection's fit: the deep model's warm-up epoch (tracing its step), the others' fits.
    models.fit(dataset, epochs=1, steps_per_epoch=args.steps, callbacks=[], verbose=0)
    print(f"DeepTableModel warm-up epoch (with tracing): {time.perf_counter() - start:.2f} s")
    deep_peak = peak_mib()

    stock = stock_model(deep)
    start = time.perf_counter()
    step_time(stock, stock_dataset(dataset, stock), args.steps)
    print(f"stock Keras warm-up epoch (with tracing): {time.perf_counter() - start:.2f} s")
    print(f"parameters: DeepTableModel {deep.count_params():,}, stock {stock.count_params():,}")

    # The same batches held in memory: the two networks without the transformers' work.
    cached = dataset.take(args.steps).cache().repeat()
    for _ in cached.take(args.steps):
        pass
    feeds = {
        "through the forward transformers": (dataset, stock_dataset(dataset, stock)),
        "on batches held in memory": (cached, stock_dataset(cached, stock)),
    }
    for label, (deep_data, stock_data) in feeds.items():
        times = {"stock": [], "deep": []}
        for _ in range(args.repeats):
            times["stock"].append(step_time(stock, stock_data, args.steps))
            times["deep"].append(step_time(deep, deep_data, args.steps))
        stock_median, deep_median = statistics.median(times["stock"]), statistics.median(times["deep"])
        print(f"training step {label}, batch {BATCH}, median of {args.repeats} x {args.steps} steps:")
        print(f"  stock Keras     {stock_median * 1e3:8.2f} ms  ({1 / stock_median:6.1f} steps/s)")
        print(f"  DeepTableModel  {deep_median * 1e3:8.2f} ms  ({1 / deep_median:6.1f} steps/s)")
        print(f"  ratio           {deep_median / stock_median:8.3f}")
    print(f"peak memory: {deep_peak:,.0f} MiB after the deep model's warm-up, {peak_mib():,.0f} MiB at the end")

    models.sample(1000, 1)  # warm-up
    rates = []
    for seed in range(1, 6):
        start = time.perf_counter()
        drawn = models.sample(args.sample_rows, seed)
        for values in drawn.values():
            values.numpy()
        rates.append(args.sample_rows / (time.perf_counter() - start))
    print(f"ModelCollection.sample of {args.sample_rows:,} rows ({len(drawn)} features): "
          f"median {statistics.median(rates):,.0f} rows/s over {len(rates)} runs")


if __name__ == "__main__":
    main()
