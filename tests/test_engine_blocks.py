"""The building blocks of the latent engine: DenseBlock, Residual and SkipStack."""
import random

import numpy as np
import pytest
import tensorflow as tf

import vantorel3.utils
from vantorel3.layer.common import DenseBlock, Residual, SkipStack
from vantorel3.layer.common import fullunit, residual, skipstack

keras = tf.keras
WRONG = "Argument '{}' has incorrect type (expected {}, got {})"


def kinds(layers):
    return [type(layer).__name__ for layer in layers]


def x(rows=8, width=10, seed=0):
    return tf.constant(np.random.default_rng(seed).normal(size=(rows, width)), tf.float32)


def test_modules_hold_their_imports():
    assert fullunit.utils is vantorel3.utils and residual.utils is vantorel3.utils
    assert residual.DenseBlock is DenseBlock and skipstack.Residual is Residual


# ----------------------------------------------------------------- DenseBlock


@pytest.mark.parametrize(
    "kwargs, expected, bias",
    [
        (dict(n_layers=3), ["BatchNormalization", "Dense"] * 3, False),
        (dict(n_layers=2, dropout_rate=0.2), ["BatchNormalization", "Dropout", "Dense"] * 2, False),
        (dict(n_layers=2, batch_norm=False), ["Dense"] * 2, True),
        (dict(n_layers=1, batch_norm=None), ["Dense"], True),
        (dict(n_layers=1, batch_norm=0, dropout_rate=0.0), ["Dropout", "Dense"], True),
        (dict(n_layers=0), [], None),
        (dict(n_layers=-2, dropout_rate=0.5), [], None),
    ],
)
def test_dense_block_inner_layers_and_seeds(draws, kwargs, expected, bias):
    block = DenseBlock(16, activation="relu", **kwargs)
    assert kinds(block.layers) == expected
    dense = [layer for layer in block.layers if isinstance(layer, keras.layers.Dense)]
    # One seed per Dense layer, the i-th layer taking the i-th draw.
    assert draws == list(range(1, len(dense) + 1))
    assert [d.kernel_initializer.seed for d in dense] == draws
    assert all(isinstance(d.kernel_initializer, keras.initializers.GlorotNormal) for d in dense)
    assert [d.name for d in dense] == [f"DenseBlock_Dense_{i}" for i in range(len(dense))]
    assert all(d.use_bias is bias and d.units == 16 and d.activation is keras.activations.relu for d in dense)
    assert all(d.rate == kwargs["dropout_rate"] for d in block.layers if isinstance(d, keras.layers.Dropout))


def test_dense_block_without_layers_passes_its_input_through(draws):
    block = DenseBlock(units=-5, n_layers=0, activation=None)  # the width is never handed on
    inputs = x()
    block.build(input_shape=inputs.shape)
    assert block(inputs) is inputs and block.call(inputs) is inputs
    assert block.weights == [] and draws == []
    assert DenseBlock(4, -(2**70), "relu").layers == []
    with pytest.raises(ValueError, match="n_layers is too large"):
        DenseBlock(4, 2**70, "relu")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(units=True, n_layers=1), WRONG.format("units", "int", "bool")),
        (dict(units=64.0, n_layers=1), WRONG.format("units", "int", "float")),
        (dict(units=64, n_layers=2.0), WRONG.format("n_layers", "int", "float")),
        (dict(units=True, n_layers=2.0), WRONG.format("units", "int", "bool")),
        (dict(units=64, n_layers=1, name=b"x"), WRONG.format("name", "str", "bytes")),
        (dict(units=64, n_layers=1, dropout_rate=0), WRONG.format("dropout_rate", "float", "int")),
        (dict(units=64, n_layers=1, name=5, dropout_rate=0), WRONG.format("name", "str", "int")),
    ],
)
def test_dense_block_argument_types(draws, kwargs, message):
    with pytest.raises(TypeError) as info:
        DenseBlock(activation="relu", **kwargs)
    assert str(info.value) == message
    assert draws == []


def test_dense_block_other_keywords_reach_the_base_layer():
    with pytest.raises(TypeError, match="dropout"):
        DenseBlock(4, 1, "relu", dropout=0.5)
    block = DenseBlock(4, 1, "relu", name=None, trainable=False)
    assert block.name.startswith("dense_block") and not block.trainable
    assert block.layers[-1].name == block.name + "_Dense_0"


def test_dense_block_repeatable_from_the_standard_generator():
    def kernels():
        random.seed(11)
        block = DenseBlock(8, 3, "tanh", batch_norm=False)
        block(x(width=5))
        return [layer.kernel.numpy() for layer in block.layers]

    first, second = kernels(), kernels()
    assert all(np.array_equal(a, b) for a, b in zip(first, second))
    random.seed(11)
    expected = [random.randint(1, 10**9) for _ in range(3)]
    random.seed(11)
    assert [d.kernel_initializer.seed for d in DenseBlock(8, 3, "tanh").layers[1::2]] == expected


def test_dense_block_follows_the_callers_training_mode():
    block = DenseBlock(32, 2, "relu", dropout_rate=0.5)
    inputs = x(width=6)
    inference = block(inputs).numpy()
    # Extra arguments to call are dropped: without a training context the layers infer.
    np.testing.assert_array_equal(block.call(inputs, 1, training=True).numpy(), inference)
    np.testing.assert_array_equal(tf.function(lambda t: block(t))(inputs).numpy(), inference)
    # The framework's own training flag reaches the inner layers through the call context.
    assert not np.allclose(block(inputs, training=True).numpy(), inference)


def test_dense_block_build_chains_shapes_and_leaves_the_built_flag():
    block = DenseBlock(12, 2, "relu", dropout_rate=0.1)
    block.build(input_shape=tf.TensorShape([None, 7]))
    assert not block.built
    assert block.layers[2].kernel.shape == (7, 12) and block.layers[5].kernel.shape == (12, 12)
    assert block(x(width=7)).shape == (8, 12) and block.built
    assert len(block.trainable_weights) == 2 * 3  # two normalisations and a bias-free kernel, twice


def test_dense_block_config_round_trip():
    activation = keras.activations.softplus
    block = DenseBlock(6, 2, activation, name="body", dropout_rate=0.3)
    config = block.get_config()
    assert list(config)[-5:] == ["units", "n_layers", "activation", "batch_norm", "dropout_rate"]
    assert config["activation"] is activation and config["name"] == "body"
    rebuilt = DenseBlock.from_config(config)
    assert rebuilt.get_config() == config
    assert kinds(rebuilt.layers) == kinds(block.layers)
    assert [layer.name for layer in rebuilt.layers[2::3]] == ["body_Dense_0", "body_Dense_1"]


# ------------------------------------------------------------------- Residual


def test_residual_defaults_and_sub_layers(draws):
    block = Residual()
    assert (block.name, block.units, block.fullunit_depth, block.activation) == ("Residual", 64, 2, "relu")
    assert block.linear.name == "Residual_Linear" and block.fullunit.name == "Residual_DenseBlock"
    assert isinstance(block.linear.kernel_initializer, keras.initializers.GlorotNormal)
    assert block.linear.use_bias and block.linear.activation is keras.activations.linear
    body = block.fullunit
    assert kinds(body.layers) == ["BatchNormalization", "Dropout", "Dense"] * 2
    assert body.dropout_rate == 0.2 and body.n_layers == 2 and body.activation == "relu"
    assert isinstance(block.batch_norm, keras.layers.BatchNormalization)
    # The projection draws first, then the dense block's layers in order.
    assert draws == [1, 2, 3] and block.linear.kernel_initializer.seed == 1
    assert [d.kernel_initializer.seed for d in body.layers[2::3]] == [2, 3]
    assert list(block.get_config().items())[-3:] == [("units", 64), ("fullunit_depth", 2), ("activation", "relu")]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(units=True), WRONG.format("units", "int", "bool")),
        (dict(name=None), WRONG.format("name", "str", "NoneType")),
        (dict(name=None, units=True), WRONG.format("name", "str", "NoneType")),
        (dict(fullunit_depth=2.0), WRONG.format("fullunit_depth", "int", "float")),
    ],
)
def test_residual_argument_types(draws, kwargs, message):
    with pytest.raises(TypeError) as info:
        Residual(**kwargs)
    assert str(info.value) == message and draws == []
    with pytest.raises(TypeError, match="positional"):
        Residual("r", 4, 1, "relu", "extra")


def test_residual_skip_connection():
    block = Residual(units=64)
    assert block(x(width=10)).shape == (8, 64)
    # Without dense layers the block is the normalisation of twice the projection.
    plain = Residual(name="plain", units=5, fullunit_depth=0)
    inputs = x(width=3)
    expected = plain.batch_norm(2.0 * plain.linear(inputs))
    np.testing.assert_allclose(plain(inputs).numpy(), expected.numpy(), rtol=1e-6)
    assert plain.fullunit.layers == []


def test_residual_seeds_and_config_round_trip():
    random.seed(3)
    first = Residual(units=8, fullunit_depth=6)
    random.seed(3)
    second = Residual(units=8, fullunit_depth=6)
    random.seed(3)
    expected = [random.randint(1, 10**9) for _ in range(7)]
    seeds = [first.linear.kernel_initializer.seed] + [d.kernel_initializer.seed for d in first.fullunit.layers[2::3]]
    assert seeds == expected  # 1 + depth draws, projection first
    inputs = x(width=4)
    first(inputs), second(inputs)
    np.testing.assert_array_equal(first.linear.kernel.numpy(), second.linear.kernel.numpy())

    activation = keras.activations.elu
    block = Residual("blk", 8, 1, activation)
    config = block.get_config()
    assert config["activation"] is activation
    rebuilt = Residual.from_config(config)
    assert (rebuilt.name, rebuilt.units, rebuilt.fullunit_depth, rebuilt.activation) == ("blk", 8, 1, activation)
    assert rebuilt.linear.kernel_initializer.seed != block.linear.kernel_initializer.seed


def test_residual_ignores_extra_call_arguments():
    block = Residual(units=4)
    inputs = x(width=3)
    np.testing.assert_array_equal(block.call(inputs, True, training=True, mask=None).numpy(), block(inputs).numpy())


# ------------------------------------------------------------------ SkipStack


def test_skip_stack_defaults(draws):
    stack = SkipStack()
    assert [b.name for b in stack.layers] == ["Skipstack_Residual_0", "Skipstack_Residual_1"]
    assert all((b.units, b.fullunit_depth, b.activation) == (64, 6, "relu") for b in stack.layers)
    assert len(draws) == 2 * (1 + 6)
    config = stack.get_config()
    tail = [("units", 64), ("n_residuals", 2), ("residual_depth", 6), ("activation", "relu")]
    assert list(config.items())[-4:] == tail


def test_skip_stack_widths_from_a_list_and_config_round_trip():
    widths = [128, 64, 32]
    stack = SkipStack("enc", widths, 3, 1, "tanh")
    assert [(b.name, b.units) for b in stack.layers] == [(f"enc_Residual_{i}", w) for i, w in enumerate(widths)]
    assert stack(x(width=10)).shape == (8, 32)
    config = stack.get_config()
    assert config["units"] is widths
    rebuilt = SkipStack.from_config(config)
    assert [(b.name, b.units, b.fullunit_depth, b.activation) for b in rebuilt.layers] == [
        (b.name, b.units, b.fullunit_depth, b.activation) for b in stack.layers
    ]


@pytest.mark.parametrize(
    "units, n, expected",
    [(64, 2, [64, 64]), (8, 1, [8]), (64, 0, []), (64, -3, []), ([], 0, []), ([5, 6], 2, [5, 6])],
)
def test_compute_dimensions(units, n, expected):
    result = SkipStack.compute_dimensions(units, n)
    assert result == expected
    if isinstance(units, list):
        assert result is units


@pytest.mark.parametrize(
    "units, n, error, message",
    [
        ([64, 32], 3, ValueError,
         "n_residuals != len(units). If passing in units as a list, ensure it has the correct number of elements"),
        ([], -1, ValueError,
         "n_residuals != len(units). If passing in units as a list, ensure it has the correct number of elements"),
        ((64, 64), 2, TypeError, "units should be an int or a list of ints. Got <class 'tuple'> instead."),
        (64.0, 2, TypeError, "units should be an int or a list of ints. Got <class 'float'> instead."),
        (None, 2, TypeError, "units should be an int or a list of ints. Got <class 'NoneType'> instead."),
        (64, True, TypeError, WRONG.format("n_residuals", "int", "bool")),
    ],
)
def test_compute_dimensions_refusals(units, n, error, message):
    with pytest.raises(error) as info:
        SkipStack.compute_dimensions(units, n)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(n_residuals=True), WRONG.format("n_residuals", "int", "bool")),
        (dict(residual_depth=6.0), WRONG.format("residual_depth", "int", "float")),
        (dict(name=None), WRONG.format("name", "str", "NoneType")),
    ],
)
def test_skip_stack_argument_types(draws, kwargs, message):
    with pytest.raises(TypeError) as info:
        SkipStack(**kwargs)
    assert str(info.value) == message and draws == []


def test_skip_stack_without_blocks_and_framework_keywords():
    empty = SkipStack(units=64, n_residuals=0)
    inputs = x()
    empty.build(input_shape=inputs.shape)
    assert empty.layers == [] and empty(inputs) is inputs
    stack = SkipStack(n_residuals=1, residual_depth=1, dtype="float64", trainable=False)
    assert stack.dtype == "float64" and not stack.trainable
    assert stack.layers[0].dtype == "float32" and stack.layers[0].trainable
