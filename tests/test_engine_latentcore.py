"""The latent engine HighDimEngine."""
import copy
import random

import numpy as np
import pytest
import tensorflow as tf

import vantorel3.layer
import vantorel3.layer.engines
import vantorel3.utils
from vantorel3.layer.common import SkipStack
from vantorel3.layer.engines import DEFAULT_TF_DTYPE, HighDimEngine, latentcore

keras = tf.keras
WRONG = "Argument '{}' has incorrect type (expected {}, got {})"


def small(**kwargs):
    """An engine with one-block stacks of depth one: 2 + 1 + 2 seeds."""
    stack = dict(n_residuals=1, residual_depth=1, units=8)
    latent_dim = kwargs.pop("latent_dim", 3)
    return HighDimEngine(latent_dim=latent_dim, encoder_kwargs=dict(stack), decoder_kwargs=dict(stack), **kwargs)


def stack_seeds(stack):
    seeds = []
    for block in stack.layers:
        seeds.append(block.linear.kernel_initializer.seed)
        dense = [layer for layer in block.fullunit.layers if isinstance(layer, keras.layers.Dense)]
        seeds += [layer.kernel_initializer.seed for layer in dense]
    return seeds


def same_state(generator, seed):
    reference = tf.random.Generator.from_seed(seed, alg=tf.random.Algorithm.PHILOX)
    return np.array_equal(generator.state.numpy(), reference.state.numpy())


def test_lookups_and_dtype():
    assert vantorel3.layer.HighDimEngine is HighDimEngine is vantorel3.layer.engines.HighDimEngine
    assert DEFAULT_TF_DTYPE is tf.float32
    assert latentcore.SkipStack is SkipStack and latentcore.utils is vantorel3.utils


def test_defaults_and_seed_order():
    random.seed(21)
    expected = [random.randint(1, 10**9) for _ in range(30)]
    random.seed(21)
    engine = HighDimEngine()
    assert (engine.name, engine.latent_dim) == ("HighDimEngine", 32)
    assert engine.encoder.name == "HighDimEngine_SkipStackEncoder"
    assert engine.decoder.name == "HighDimEngine_SkipStackDecoder"
    assert [b.name for b in engine.decoder.layers] == [f"HighDimEngine_SkipStackDecoder_Residual_{i}" for i in (0, 1)]
    assert engine.dense_mean.units == engine.dense_log_var.units == 32
    assert isinstance(engine.dense_mean.kernel_initializer, keras.initializers.GlorotUniform)
    assert engine.dense_mean.kernel_initializer.seed is None
    # 14 seeds for the encoder, 1 for the training-noise generator, 14 for the decoder,
    # all from the standard generator, in that order.
    assert stack_seeds(engine.encoder) == expected[:14]
    assert same_state(engine.random_generator, expected[14])
    assert stack_seeds(engine.decoder) == expected[15:29]
    assert random.randint(1, 10**9) == expected[29]


def test_seed_count_and_other_name(draws):
    engine = HighDimEngine("core", 4)
    assert len(draws) == 29 and same_state(engine.random_generator, 15)
    assert (engine.encoder.name, engine.decoder.name) == ("core_SkipStackEncoder", "core_SkipStackDecoder")


def test_stack_keywords_name_the_stacks_and_are_not_changed(draws):
    given = {"name": "enc", "units": 16}
    engine = HighDimEngine(encoder_kwargs=given, decoder_kwargs={})
    assert engine.encoder.name == "enc" and [b.units for b in engine.encoder.layers] == [16, 16]
    assert engine.decoder.name == "HighDimEngine_SkipStackDecoder"
    assert given == {"name": "enc", "units": 16}
    with pytest.raises(TypeError, match="unexpected keyword|not understood"):
        HighDimEngine(encoder_kwargs={"widths": 3})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(name=None), WRONG.format("name", "str", "NoneType")),
        (dict(latent_dim=True), WRONG.format("latent_dim", "int", "bool")),
        (dict(latent_dim=32.0), WRONG.format("latent_dim", "int", "float")),
        (dict(encoder_kwargs=[("units", 3)]), WRONG.format("encoder_kwargs", "dict", "list")),
        (dict(decoder_kwargs="units"), WRONG.format("decoder_kwargs", "dict", "str")),
        (dict(latent_dim=1.0, encoder_kwargs=[]), WRONG.format("latent_dim", "int", "float")),
    ],
)
def test_argument_types(draws, kwargs, message):
    with pytest.raises(TypeError) as info:
        HighDimEngine(**kwargs)
    assert str(info.value) == message and draws == []
    with pytest.raises(TypeError, match="positional"):
        HighDimEngine("e", 4, None, None, "extra")


@pytest.mark.parametrize("latent_dim", [1, 32])
def test_output_width_is_the_decoders(latent_dim):
    engine = HighDimEngine(latent_dim=latent_dim, encoder_kwargs={"n_residuals": 1, "residual_depth": 1},
                           decoder_kwargs={"n_residuals": 1, "residual_depth": 1})
    assert engine(tf.zeros((3, 10))).shape == (3, 64)
    assert engine.dense_mean.kernel.shape == (64, latent_dim)
    assert engine.decoder.layers[0].linear.kernel.shape == (latent_dim, 64)


@pytest.mark.parametrize(
    "z_mean, expected",
    [
        (np.zeros((3, 5)), 0.0),
        (np.ones((3, 5)), 0.5),
        (np.array([[0, 0, 0, 0], [0, 2, 0, 0]]), 0.25),
    ],
)
def test_kullback_leibler_term(z_mean, expected):
    z_mean = tf.constant(z_mean, tf.float32)
    kl = HighDimEngine.calculate_kl_loss(z_mean, tf.zeros_like(z_mean))
    assert kl.shape == () and float(kl) == pytest.approx(expected)
    # A variance of e: -0.5 * (1 - e + 1) per element.
    kl = HighDimEngine.calculate_kl_loss(tf.zeros((2, 2)), tf.ones((2, 2)))
    assert float(kl) == pytest.approx(-0.5 * (2 - np.e), rel=1e-6)


def test_call_registers_the_term_and_draws_fresh_noise_eagerly_and_traced():
    engine = small()
    inputs = tf.random.normal((4, 6))
    first, second = engine(inputs), engine(inputs)
    assert first.shape == (4, 8) and not np.allclose(first.numpy(), second.numpy())
    assert len(engine.losses) == 1 and engine.losses[0].shape == ()
    traced = tf.function(lambda t: engine(t, training=True))
    assert traced(inputs).shape == (4, 8)
    state = engine.random_generator.state.numpy().copy()
    traced(inputs)
    assert not np.array_equal(engine.random_generator.state.numpy(), state)
    # Extra positional and keyword arguments are accepted and ignored.
    assert engine(inputs, 1, 2, training=False, mask=None).shape == (4, 8)


@pytest.mark.parametrize("policy, kwargs", [(None, dict(dtype="float64")), ("mixed_float16", {})],
                         ids=["float64 engine", "mixed precision"])
def test_the_noise_takes_the_dtype_of_the_mean(policy, kwargs):
    # The engine's mean layer computes in the policy's dtype, which need not be the engine's own dtype.
    if policy:
        tf.keras.mixed_precision.set_global_policy(policy)
    try:
        engine = HighDimEngine(latent_dim=4, **kwargs)
        inputs = tf.random.normal((3, 5), dtype=tf.float64 if kwargs else tf.float32)
        eager, traced = engine(inputs), tf.function(lambda t: engine(t, training=True))(inputs)
        drawn = engine.sample(3, 5)
    finally:
        tf.keras.mixed_precision.set_global_policy("float32")
    computed = engine.dense_mean.compute_dtype
    assert eager.dtype == traced.dtype == drawn.dtype == computed and eager.shape == traced.shape == (3, 64)
    assert np.isfinite(eager.numpy().astype(np.float64)).all()


def test_sample_is_seeded_and_leaves_the_training_noise_alone(draws):
    engine = small()
    seeds_at_construction = len(draws)
    one, two = engine.sample(5, 7), engine.sample(5, seed=7)
    assert one.shape == (5, 8) and one.dtype == DEFAULT_TF_DTYPE
    np.testing.assert_array_equal(one.numpy(), two.numpy())
    assert not np.array_equal(engine.sample(5, 8).numpy(), one.numpy())
    assert len(draws) == seeds_at_construction
    state = engine.random_generator.state.numpy().copy()
    engine.sample(3), engine.sample(3, 0)
    assert len(draws) == seeds_at_construction + 2  # no seed, and seed 0, each draw one
    np.testing.assert_array_equal(engine.random_generator.state.numpy(), state)
    # The noise is the standard normal of a generator seeded as given, decoded.
    noise = tf.random.Generator.from_seed(7, alg=tf.random.Algorithm.PHILOX).normal((5, 3), dtype=tf.float32)
    np.testing.assert_allclose(engine.decoder(noise).numpy(), one.numpy(), rtol=1e-6)


@pytest.mark.parametrize(
    "args, message",
    [((True,), WRONG.format("num_rows", "int", "bool")), ((5, True), WRONG.format("seed", "int", "bool")),
     ((5.0, 1), WRONG.format("num_rows", "int", "float")), ((5, 1.0), WRONG.format("seed", "int", "float"))],
)
def test_sample_argument_types(args, message):
    with pytest.raises(TypeError) as info:
        small().sample(*args)
    assert str(info.value) == message


def test_config_round_trip_leaves_the_config_alone(draws):
    engine = small(name="core", trainable=False)
    config = engine.get_config()
    assert list(config)[-4:] == ["__class__", "latent_dim", "encoder_kwargs", "decoder_kwargs"]
    assert config["__class__"] == "HighDimEngine" and config["encoder_kwargs"] == engine.encoder.get_config()
    kept = copy.deepcopy(config)
    before = len(draws)
    first, second = HighDimEngine.from_config(config), HighDimEngine.from_config(config)
    assert len(draws) == before + 2 * 5  # every rebuild draws all its seeds afresh
    assert config == kept
    for rebuilt in (first, second):
        assert (rebuilt.name, rebuilt.latent_dim, rebuilt.trainable) == ("core", 3, False)
        assert rebuilt.get_config() == config
    assert stack_seeds(first.encoder) != stack_seeds(engine.encoder)
    # The tag is not checked: a config without it, or naming another class, rebuilds.
    del kept["__class__"]
    assert HighDimEngine.from_config(kept).name == "core"
    assert HighDimEngine.from_config(dict(config, __class__="Other")).name == "core"


def test_model_fits_with_kl_loss_and_samples():
    tf.keras.utils.set_random_seed(0)
    inputs = keras.Input((10,))
    engine = HighDimEngine(latent_dim=4)
    model = keras.Model(inputs, keras.layers.Dense(10)(engine(inputs)))
    assert engine.built and len(model.losses) == 1
    model.compile(optimizer="adam", loss="mse")
    data = np.random.default_rng(1).normal(size=(96, 10)).astype("float32")
    history = model.fit(data, data, epochs=2, batch_size=32, verbose=0).history
    assert len(history["loss"]) == len(history["kl_loss"]) == 2
    assert np.isfinite(history["loss"]).all() and np.isfinite(history["kl_loss"]).all()
    # Every weight of the model takes part in training.
    assert len(model.trainable_weights) == len(engine.trainable_weights) + 2
    np.testing.assert_array_equal(engine.sample(5, 7).numpy(), engine.sample(5, 7).numpy())
