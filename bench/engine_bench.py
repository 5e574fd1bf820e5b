"""Training-step time of the latent engine beside the same network in stock Keras, and the
engine's sampling rate.

    PYTHONPATH=src .venv/bin/python bench/engine_bench.py [--repeats 7] [--steps 20]

Both networks are Input(40) -> encoder -> Gaussian latent code with its Kullback-Leibler
term -> decoder -> Dense(40), trained with Adam on a mean squared error at batch size 1024.
The stock network is written with Keras' own layers (and one small Python layer for the
reparameterisation); the engine's network uses HighDimEngine.  After a warm-up epoch each
network trains `--repeats` epochs of `--steps` steps, the two alternating, and the script
prints the median time of one step for each and their ratio.  Then it times
`HighDimEngine.sample` of 100,000 rows.
"""
import argparse
import os
import statistics
import time

from release_build import require_release_build  # noqa: E402

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantorel3.layer import HighDimEngine  # noqa: E402
from stock_keras import StockSampling  # noqa: E402

keras = tf.keras
WIDTH, BATCH, LATENT = 40, 1024, 32


def stock_stack(x, units=64, n_residuals=2, depth=6):
    for _ in range(n_residuals):
        projection = keras.layers.Dense(units, kernel_initializer=keras.initializers.GlorotNormal(seed=1))(x)
        h = projection
        for _ in range(depth):
            h = keras.layers.BatchNormalization()(h)
            h = keras.layers.Dropout(0.2)(h)
            h = keras.layers.Dense(units, activation="relu", use_bias=False,
                                   kernel_initializer=keras.initializers.GlorotNormal(seed=1))(h)
        x = keras.layers.BatchNormalization()(keras.layers.Add()([h, projection]))
    return x


def stock_model():
    inputs = keras.Input((WIDTH,))
    encoding = stock_stack(inputs)
    z = StockSampling()([keras.layers.Dense(LATENT)(encoding), keras.layers.Dense(LATENT)(encoding)])
    return keras.Model(inputs, keras.layers.Dense(WIDTH)(stock_stack(z)))


def engine_model():
    inputs = keras.Input((WIDTH,))
    engine = HighDimEngine(latent_dim=LATENT)
    return keras.Model(inputs, keras.layers.Dense(WIDTH)(engine(inputs))), engine


def step_time(model, data, steps):
    start = time.perf_counter()
    model.fit(data, data, batch_size=BATCH, epochs=1, steps_per_epoch=steps, verbose=0, shuffle=False)
    return (time.perf_counter() - start) / steps


def main():
    require_release_build()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--steps", type=int, default=20)
    args = parser.parse_args()

    tf.keras.utils.set_random_seed(0)
    data = np.random.default_rng(0).normal(size=(BATCH * args.steps, WIDTH)).astype("float32")
    stock = stock_model()
    ours, engine = engine_model()
    assert len(stock.trainable_weights) == len(ours.trainable_weights)
    for model in (stock, ours):
        model.compile(optimizer="adam", loss="mse")
        start = time.perf_counter()
        step_time(model, data, args.steps)  # traces the training step
        name = "engine" if model is ours else "stock"
        print(f"{name} warm-up epoch (with tracing): {time.perf_counter() - start:.2f} s")

    times = {"stock": [], "engine": []}
    for _ in range(args.repeats):
        times["stock"].append(step_time(stock, data, args.steps))
        times["engine"].append(step_time(ours, data, args.steps))
    stock_median = statistics.median(times["stock"])
    engine_median = statistics.median(times["engine"])
    print(f"training step, batch {BATCH}, median of {args.repeats} x {args.steps} steps:")
    print(f"  stock Keras   {stock_median * 1e3:8.2f} ms")
    print(f"  HighDimEngine {engine_median * 1e3:8.2f} ms")
    print(f"  ratio         {engine_median / stock_median:8.3f}")

    engine.sample(1000, 1)  # warm-up
    rates = []
    for seed in range(1, 6):
        start = time.perf_counter()
        rows = engine.sample(100_000, seed)
        rows.numpy()
        rates.append(100_000 / (time.perf_counter() - start))
    print(f"sample of 100,000 rows: median {statistics.median(rates):,.0f} rows/s over {len(rates)} runs")


if __name__ == "__main__":
    main()
