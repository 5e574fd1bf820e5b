"""Where the synthesizer's quality goes between training and sampling (run by hand).

    PYTHONPATH=src .venv/bin/python bench/synth_road.py [--table deps|census|transactions] [--steps 1000] [--batch-size 256]

Fits the table synthesizer on a table with known dependencies, then turns latent codes into
rows through the same heads, sampling layers, inverse transformers and data interface as
``sample`` does, for four sources of latent codes:

- ``posterior``: each real row's own code (encoder mean plus its noise). Rows made this way
  check the whole road (feed order, heads, loss masks, category labels, missing-value
  indicators, quantile inverse): they must reproduce the real table's dependencies.
- ``prior``: standard-normal noise, as ``sample`` draws it.
- ``prior, batch statistics``: the same noise through the decoder with its batch
  normalisations on the batch's own statistics.
- ``gaussian fit``: a Gaussian with the mean and covariance of the posterior codes.

Also prints the latent code's statistics: the posterior spread, the Kullback-Leibler term per
row (summed over dimensions) and the variance of the codes per dimension (1 would match the
standard normal that sampling draws from).
"""
import argparse
import os
import sys
import time

import numpy as np
import pandas as pd
import tensorflow as tf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def deps_table(n=8000, seed=0):
    """x decides y; c decides z; c is missing for a fifth of the rows where y is "high"."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 100, n)
    y = np.where(x < 33, "low", np.where(x < 66, "mid", "high")).astype(object)
    c = rng.choice(["a", "b", "c", "d"], n, p=[0.6, 0.25, 0.1, 0.05]).astype(object)
    z = np.where(c == "a", rng.normal(10, 1, n), rng.normal(-10, 1, n))
    c[(y == "high") & (rng.random(n) < 0.2)] = np.nan
    return pd.DataFrame({"x": x, "y": y, "c": c, "z": z})


def deps_summary(d):
    bins = pd.cut(d.x.astype(float), [-np.inf, 33, 66, np.inf], labels=["low", "mid", "high"]).astype(str)
    return {
        "y agrees with x": round(float((bins.values == d.y.astype(str).values).mean()), 3),
        "z sign agrees with c": round(float(((d.z > 0) == (d.c == "a"))[d.c.notna()].mean()), 3),
        "share of a": round(float((d.c == "a").mean()), 3),
        "c missing | y high": round(float(d.c.isna()[d.y == "high"].mean()), 3),
        "c missing | y not high": round(float(d.c.isna()[d.y != "high"].mean()), 3),
        "x 5/50/95%": np.nanquantile(d.x.astype(float), [0.05, 0.5, 0.95]).round(1).tolist(),
    }


def census_summary(d):
    married = d.marital_status == "Married-civ-spouse"
    return {
        "education_num sd within education": round(float(d.groupby("education").education_num.std().mean()), 2),
        "income >50K | married, not": [round(float((d.income[married] == ">50K").mean()), 3),
                                       round(float((d.income[~married] == ">50K").mean()), 3)],
        "missing workclass, occupation": d[["workclass", "occupation"]].isna().mean().round(3).tolist(),
        "husband female + wife male": int(((d.relationship == "Husband") & (d.sex == "Female")).sum()
                                          + ((d.relationship == "Wife") & (d.sex == "Male")).sum()),
        "age 5/50/95%": np.quantile(d.age.astype(float), [0.05, 0.5, 0.95]).round(1).tolist(),
    }


def transactions_summary(d):
    hour = pd.to_datetime(d.ts).dt.hour
    flagged = d.flagged.astype(bool)
    night = hour < 5
    online = d.channel == "online"
    by_category = d.groupby("category").amount.median()
    return {
        "flagged": round(float(flagged.mean()), 3),
        "flagged | night, day": [round(float(flagged[night].mean()), 3), round(float(flagged[~night].mean()), 3)],
        "night": round(float(night.mean()), 3),
        "age missing | online, not": [round(float(d.customer_age.isna()[online].mean()), 3),
                                      round(float(d.customer_age.isna()[~online].mean()), 3)],
        "median amount travel / books": round(float(by_category.get("travel", np.nan) / by_category.get("books", np.nan)), 1),
        "hour 5/50/95%": np.quantile(hour, [0.05, 0.5, 0.95]).round(1).tolist(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--table", choices=["deps", "census", "transactions"], default="deps")
    parser.add_argument("--rows", type=int, default=8000)
    parser.add_argument("--steps", type=int, default=1000, help="optimizer steps (in epochs of 50 steps)")
    parser.add_argument("--batch-size", type=int, default=256)
    args = parser.parse_args()

    from vantorel3.synthesizer import TableSynthesizer
    from vantorel3.utils import set_random_seed

    set_random_seed(7)
    if args.table == "deps":
        frame, summary = deps_table(args.rows), deps_summary
    elif args.table == "census":
        from synth_bench import census
        frame, summary = census(args.rows), census_summary
    else:
        from synth_bench import transactions
        frame, summary = transactions(args.rows), transactions_summary
    synth = TableSynthesizer.from_df(frame)
    started = time.time()
    synth.fit(frame, batch_size=args.batch_size, epochs=max(1, args.steps // 50), steps_per_epoch=50, verbose=0)
    print(f"fit: {time.time() - started:.1f} s, {args.steps} steps of {args.batch_size} rows")

    model = next(m for m in synth.learnerset.models if type(m).__name__ == "DeepTableModel")
    engine = model.engine
    rows = min(len(frame), 10_000)
    data = synth.frameport.get_tf_dataset(profileset=synth.profileset, batch_size=rows).map(synth.encoderset)
    batch = next(iter(data))
    features = {name: batch[name] for name in model.input_names}
    names = [layer.name for layer in model.layers]
    joined = tf.keras.Model(model.inputs, model.layers[names.index(engine.name) - 1].output)(features)
    encoded = engine.encoder(joined, training=False)
    z_mean, z_log_var = engine.dense_mean(encoded).numpy(), engine.dense_log_var(encoded).numpy()
    kl = np.sum(-0.5 * (z_log_var - z_mean ** 2 - np.exp(z_log_var) + 1), axis=1).mean()
    spread = z_mean.var(axis=0) + np.exp(z_log_var).mean(axis=0)
    print(f"latent: posterior sd {np.exp(0.5 * z_log_var).mean():.3f}, KL per row {kl:.1f} nats over "
          f"{engine.latent_dim} dimensions, code variance per dimension {spread.min():.2f} to {spread.max():.2f}")

    def rows_from(decoded):
        heads = model.output_collection(decoded)
        drawn = dict(model.sampling_collection(heads, seed=5))
        for other in synth.learnerset.models:  # columns of the other models, drawn as sample() draws them
            if other is not model:
                drawn.update(other.sample(int(decoded.shape[0]), 5))
        return synth.frameport.from_tensors(synth.inverse_encoderset(drawn), profileset=synth.profileset)

    noise = tf.random.stateless_normal((rows, engine.latent_dim), seed=(1, 2))
    posterior = z_mean + np.exp(0.5 * z_log_var) * noise.numpy()
    fitted = np.random.default_rng(0).multivariate_normal(posterior.mean(0), np.cov(posterior.T), rows)
    sources = {
        "real": frame.iloc[:rows],
        "posterior": rows_from(engine.decoder(tf.constant(posterior, tf.float32), training=False)),
        "prior": rows_from(engine.decoder(noise, training=False)),
        "prior, batch statistics": rows_from(engine.decoder(noise, training=True)),
        "gaussian fit": rows_from(engine.decoder(tf.constant(fitted, tf.float32), training=False)),
        "sample()": synth.sample(rows, seed=5),
    }
    for label, rows_ in sources.items():
        print(f"{label:24s} {summary(rows_)}")


if __name__ == "__main__":
    main()
