import numpy as np
import pytest

from vantorel3.utils import allclose_with_zeros
from vantorel3.utils import calculation


def reference(a_arr, b_arr, rtol=1e-05, atol=0):
    """The comparison written out step by step with NumPy."""
    zero_positions = ()
    if 0 in a_arr or 0 in b_arr:
        zero_positions = np.unique(np.concatenate([np.nonzero(a_arr == 0)[0], np.nonzero(b_arr == 0)[0]]))
        for i in zero_positions:
            if not np.allclose(a_arr[i], b_arr[i], rtol=0, atol=rtol):
                return False
    return np.allclose(np.delete(a_arr, zero_positions), np.delete(b_arr, zero_positions), rtol=rtol, atol=atol)


def test_module_names():
    assert calculation.np is np


A = np.array
NAN, INF = np.nan, np.inf


@pytest.mark.parametrize(
    "a, b, kwargs, expected",
    [
        (A([], dtype=float), A([], dtype=float), {}, True),
        (A([0.0, 1.0]), A([0.000001, 1.0]), {}, True),
        (A([0.0, 1.0]), A([0.0001, 1.0]), {}, False),
        (A([1e-6, 1.0]), A([0.0, 1.0]), {}, True),  # zero only in b
        (A([0.0, 0.0]), A([0.0, 1e-6]), {}, True),  # every position a zero position
        (A([0.0, 1.0]), A([NAN, 1.0]), {}, False),
        (A([2.0, 1.0]), A([NAN, 1.0]), {}, False),
        (A([-0.0, 1.0]), A([1e-6, 1.0]), {}, True),
        (A([0.0]), A([0.5]), {"rtol": 1e-05, "atol": 1.0}, False),
        (A([0.0, 3.0]), A([0.5, 3.5]), {"rtol": 0.6}, True),
        (A([0.0, INF]), A([0.0, INF]), {}, True),
        (A([0.0, INF]), A([0.0, -INF]), {}, False),
        (A([0.0]), A([INF]), {"rtol": 1e300}, False),
        (A([1.0, 2.0]), A([1.000001, 2.0]), {}, True),
        (A([1.0, 2.0]), A([1.1, 2.0]), {}, False),
        # the general path: other dtypes, int tolerance, 2-d input
        (A([0, 1]), A([0, 1]), {}, True),
        (A([0.0, 1.0], dtype=np.float32), A([1e-6, 1.0], dtype=np.float32), {}, True),
        (A([0.0, 1.0]), A([0.5, 1.0]), {"rtol": 1}, True),
    ],
)
def test_cases(a, b, kwargs, expected):
    assert allclose_with_zeros(a, b, **kwargs) is expected
    assert reference(a, b, **kwargs) is expected


def test_without_zeros_equals_numpy_allclose():
    rng = np.random.default_rng(0)
    for _ in range(200):
        a = rng.uniform(1, 2, size=5)
        b = a + rng.normal(scale=1e-5, size=5)
        assert allclose_with_zeros(a, b, rtol=1e-5, atol=1e-6) == np.allclose(a, b, rtol=1e-5, atol=1e-6)


def test_agrees_with_reference_on_random_arrays():
    rng = np.random.default_rng(1)
    for _ in range(500):
        n = int(rng.integers(0, 8))
        a = rng.choice([0.0, -0.0, 1.0, 1.00001, 2.0, 1e-5, NAN, INF], size=n)
        b = rng.choice([0.0, 1.0, 1.00002, 2.0, 2e-5, 5e-6, NAN, -INF], size=n)
        rtol = float(rng.choice([1e-5, 1e-4, 0.5]))
        atol = float(rng.choice([0.0, 1e-5]))
        assert allclose_with_zeros(a_arr=a, b_arr=b, rtol=rtol, atol=atol) is reference(a, b, rtol, atol)
        # a non-contiguous view takes the same way
        assert allclose_with_zeros(np.repeat(a, 2)[::2], b, rtol, atol) is reference(a, b, rtol, atol)


def test_different_lengths_raise():
    with pytest.raises(IndexError):
        allclose_with_zeros(A([1.0, 0.0]), A([1.0]))
    with pytest.raises(ValueError):
        allclose_with_zeros(A([1.0, 2.0]), A([1.0, 2.0, 3.0]))
