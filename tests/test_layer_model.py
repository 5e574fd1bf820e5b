"""The three collections wired into a small Keras model, as the deep table model wires them."""
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.frameport import PandasDataInterface
from vantorel3.layer import InputLayerCollection, OutputLayerCollection, SamplingLayerCollection
from vantorel3.layer.drawstages import BinaryCategoricalSampling, MultiCategoricalSampling
from vantorel3.layer.exitstages import BinaryCategoricalOutput, MultiCategoricalOutput
from vantorel3.meta import BooleanMeta, MetaCollection

ROWS = 64


@pytest.fixture(scope="module")
def profileset():
    rng = np.random.default_rng(0)
    x = rng.normal(size=ROWS)
    x[::4] = np.nan
    frame = pd.DataFrame(
        {
            "x": x,
            "k": rng.choice(["a", "b", "c"], ROWS),
            "c": ["v"] * (ROWS - 8) + [None] * 8,
            "ts": pd.Series(pd.date_range("2021-01-01", periods=ROWS, freq="7h")),
        }
    )
    return MetaCollection.from_frameport(PandasDataInterface(frame))


def encoded_batch(inputs, all_missing=()):
    """A batch of encoded features: one-hot rows for every feature wider than 1, numbers otherwise;
    the indicators named in `all_missing` mark every row missing."""
    rng = np.random.default_rng(1)
    batch = {}
    for name, layer in inputs.items():
        width = layer.shape[0]
        if width == 1:
            batch[name] = tf.constant(rng.normal(size=(ROWS, 1)), tf.float32)
        else:
            low = 1 if name in all_missing else 0
            batch[name] = tf.one_hot(rng.integers(low, width, ROWS), width)
    return batch


def build_model(profileset):
    inputs = InputLayerCollection.from_profileset(profileset=profileset)
    joined = tf.keras.layers.Concatenate(axis=1)(inputs(inputs.input_dict))
    hidden = tf.keras.layers.Dense(16)(joined)
    outputs = OutputLayerCollection.from_profileset(profileset=profileset)
    model = tf.keras.Model(inputs.input_dict, outputs(hidden))
    model.compile(optimizer="adam", loss=outputs.losses)
    return inputs, outputs, model


def test_mini_model_trains_with_loss_masks(profileset):
    inputs, outputs, model = build_model(profileset)
    assert {"ts", "ts_hour", "ts_dow", "ts_day"} <= set(model.input_names)
    assert list(outputs) == ["x", "x_missing_values", "k", "c_missing_values", "ts"]
    assert all(outputs.output_dict[n] is model.output[n] for n in outputs)

    batch = encoded_batch(inputs, all_missing=("x_missing_values",))
    targets = {name: batch[name] for name in outputs}
    masks = outputs.get_loss_masks(targets)
    assert list(masks) == ["x"] and not np.any(masks["x"])
    loss = model.train_on_batch(batch, targets, sample_weight=masks)
    assert np.all(np.isfinite(loss))

    with tf.GradientTape() as tape:
        predictions = model(batch)
        total = tf.add_n(
            [
                tf.reduce_mean(head_loss(targets[name], predictions[name], sample_weight=masks.get(name)))
                for name, head_loss in outputs.losses.items()
            ]
        )
    kernels = {name: head.exitstage.kernel for name, head in outputs.items()}
    gradients = dict(zip(kernels, tape.gradient(total, list(kernels.values()))))
    assert not np.any(gradients.pop("x").numpy())
    assert all(np.any(g.numpy()) for g in gradients.values())

    model.fit(batch, targets, sample_weight=masks, epochs=1, verbose=0)


def test_mini_model_samples(profileset):
    inputs, outputs, model = build_model(profileset)
    sampling = SamplingLayerCollection.from_profileset(profileset=profileset)
    predictions = model(encoded_batch(inputs))
    sample = sampling(predictions)
    assert list(sample) == list(outputs)
    dtypes = {"x": tf.float32, "ts": tf.float32, "x_missing_values": tf.int32, "c_missing_values": tf.int32, "k": tf.int32}
    assert {n: t.dtype for n, t in sample.items()} == dtypes and all(t.shape == (ROWS,) for t in sample.values())
    assert set(sample["k"].numpy()) <= {1, 2, 3} and set(sample["x_missing_values"].numpy()) <= {0, 1}
    seeded = [sampling(model(encoded_batch(inputs)), seed=42) for _ in range(2)]
    assert all(np.array_equal(seeded[0][n], seeded[1][n]) for n in sample)
    traced = tf.function(lambda p: sampling(p, seed=42))(predictions)
    assert all(np.array_equal(traced[n], seeded[0][n]) for n in sample)


def fit_head(head, targets, epochs=150):
    """Fits one head on a constant input so that it learns the targets' class distribution."""
    features = tf.ones((len(targets), 2))
    hidden = tf.keras.Input((2,))
    model = tf.keras.Model(hidden, head(hidden))
    model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss=head.loss)
    model.fit(features, targets, batch_size=len(targets), epochs=epochs, verbose=0)
    return model(tf.ones((10_000, 2)))


@pytest.mark.parametrize("categories, frequencies", [([True, False], [0.8, 0.2]), ([False, True], [0.2, 0.8])])
def test_sampled_booleans_follow_what_the_heads_learned(categories, frequencies):
    meta = BooleanMeta(name="flag", observed_dtype=ColumnType.BOOLEAN, categories=categories, frequencies=frequencies)
    is_true = np.arange(1000) % 5 != 0  # 80% True

    # One sigmoid node: the probability of True (target 1.0); the weight of every row is alike.
    probability = fit_head(BinaryCategoricalOutput.from_meta(meta), tf.constant(is_true[:, None], tf.float32))
    assert np.allclose(probability, 0.8, atol=0.01)
    drawn = BinaryCategoricalSampling.from_meta(meta)(probability).numpy()
    assert abs(drawn.mean() - 0.8) < 0.02

    # Three softmax nodes, node 1 False and node 2 True. The frequency-weighted loss leans the
    # learned distribution towards the rarer class; the draw follows what the head learned.
    probabilities = fit_head(MultiCategoricalOutput.from_meta(meta), tf.one_hot(np.where(is_true, 2, 1), 3))
    p_true = float(probabilities[0, 2] / (probabilities[0, 1] + probabilities[0, 2]))
    weight_true, weight_false = 0.8 * np.sqrt(1 / 0.8), 0.2 * np.sqrt(1 / 0.2)
    assert abs(p_true - weight_true / (weight_true + weight_false)) < 0.02
    drawn = MultiCategoricalSampling.from_meta(meta)(probabilities).numpy()
    assert set(drawn) == {1, 2} and abs(np.mean(drawn == 2) - p_true) < 0.02
