import random
import warnings

import numpy as np
import pytest
import tensorflow as tf

from vantorel3.utils import get_random_seed, set_random_seed
from vantorel3.utils import random as vrandom


def test_module_names():
    assert vrandom.random is random and vrandom.np is np and vrandom.tf is tf


def test_get_random_seed_range_and_type():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no deprecation warning on a float bound
        seeds = [get_random_seed() for _ in range(2000)]
    assert all(type(s) is int and 1 <= s <= 10**9 for s in seeds)
    assert len(set(seeds)) > 1990


def test_get_random_seed_matches_the_shared_generator():
    random.seed(7)
    expected = [random.randint(1, 10**9) for _ in range(3)]
    random.seed(7)
    assert [get_random_seed() for _ in range(3)] == expected


def test_set_random_seed_makes_runs_repeatable():
    def draw():
        return (get_random_seed(), get_random_seed(), np.random.rand(), float(tf.random.uniform(())))

    set_random_seed(123)
    first = draw()
    set_random_seed(seed=123)
    assert draw() == first
    set_random_seed(124)
    assert draw() != first


def test_bool_seed_passes():
    set_random_seed(True)
    a = get_random_seed()
    set_random_seed(1)
    assert get_random_seed() == a


@pytest.mark.parametrize(
    "seed, type_text",
    [(1.0, "<class 'float'>"), ("1", "<class 'str'>"), (None, "<class 'NoneType'>"),
     (np.int64(1), "<class 'numpy.int64'>")],
)
def test_bad_seed_is_a_value_error_and_seeds_nothing(seed, type_text):
    random.seed(5)
    np.random.seed(5)
    expected = (random.random(), np.random.rand())
    random.seed(5)
    np.random.seed(5)
    with pytest.raises(ValueError) as info:
        set_random_seed(seed)
    assert str(info.value) == f"Expected `seed` argument to be an integer. Received: seed={seed} (of type {type_text})"
    assert (random.random(), np.random.rand()) == expected


def test_seed_out_of_numpy_range_propagates():
    with pytest.raises(ValueError):
        set_random_seed(-1)
