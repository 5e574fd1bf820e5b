import math

import numpy as np
import pandas as pd
import pytest

from vantorel3.utils import get_index, isin, isnan, remove_nan_duplicates

NAN = float("nan")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False),
        (NAN, True),
        (np.nan, True),
        (np.float64("nan"), True),
        (pd.NA, True),
        (pd.NaT, True),
        (np.datetime64("NaT"), True),
        (np.timedelta64("NaT"), True),
        ("nan", False),
        (0, False),
        ("", False),
        (1.5, False),
        (True, False),
        (pd.Timestamp("2020-01-01"), False),
    ],
)
def test_isnan_scalars(value, expected):
    assert isnan(value) is expected


def test_isnan_array_is_elementwise():
    result = isnan(np.array([1.0, np.nan]))
    assert list(result) == [False, True]


@pytest.mark.parametrize(
    "value, sequence, expected",
    [
        (NAN, [], False),
        (None, [], False),
        ("a", [], False),
        (NAN, [pd.NaT], True),
        (NAN, [None], False),
        (None, [NAN], False),
        (None, [None], True),
        ("a", ["a", NAN], True),
        ("b", ["a", NAN], False),
        (pd.NA, [NAN], True),
        (1, [1.0], True),
        (True, [1], True),
        (np.nan, ("x", np.float64("nan")), True),
        (pd.NaT, {1, 2}, False),
    ],
)
def test_isin(value, sequence, expected):
    assert isin(value, sequence) is expected


def test_isin_keywords_and_na_truth_error():
    assert isin(value=1, sequence=[1]) is True
    with pytest.raises(TypeError, match="ambiguous"):
        isin(pd.NA, [1])


@pytest.mark.parametrize(
    "value, sequence, expected",
    [
        (NAN, [None, NAN], 1),
        (None, [NAN, None], 1),
        (1, [1.0, 1], 1),
        (True, [1, True], 1),
        (1, [True], 0),
        (NAN, [np.float64("nan")], 0),  # NumPy floats subclass float
        ("b", ["a", "b", "b"], 1),
        (pd.NaT, [NAN, pd.NaT], 1),
    ],
)
def test_get_index(value, sequence, expected):
    assert get_index(value, sequence) == expected
    assert type(get_index(value=value, sequence=sequence)) is int


def test_get_index_takes_one_shot_iterators():
    assert get_index(3, iter([1, 2, 3])) == 2


@pytest.mark.parametrize(
    "value, sequence",
    [
        (1.0, [1]),
        (pd.NA, [NAN]),
        (np.float64("nan"), [NAN]),
        ("x", []),
    ],
)
def test_get_index_no_match(value, sequence):
    with pytest.raises(KeyError) as info:
        get_index(value, sequence)
    assert info.value.args == (f"{value} is not in {sequence}",)


def test_get_index_message_for_empty_list():
    with pytest.raises(KeyError) as info:
        get_index("x", [])
    assert info.value.args == ("x is not in []",)


def test_remove_nan_duplicates():
    assert remove_nan_duplicates([]) == []
    result = remove_nan_duplicates((NAN, 1, NAN, None, 1, None))
    assert type(result) is tuple and len(result) == 3
    assert math.isnan(result[0]) and result[1:] == (1, None)
    # every NaN-like value after the first is dropped, whatever its kind
    result = remove_nan_duplicates([NAN, pd.NaT, pd.NA, "a"])
    assert len(result) == 2 and math.isnan(result[0]) and result[1] == "a"
    result = remove_nan_duplicates([1, 1.0, True, 2])
    assert result == [1, 2] and type(result[0]) is int
    assert remove_nan_duplicates({1, 2}) == {1, 2}


def test_remove_nan_duplicates_series_gets_fresh_index():
    s = pd.Series([3, 3, 4], index=[10, 11, 12])
    result = remove_nan_duplicates(s)
    assert isinstance(result, pd.Series)
    assert list(result) == [3, 4] and list(result.index) == [0, 1]


def test_remove_nan_duplicates_unhashable_item():
    with pytest.raises(TypeError):
        remove_nan_duplicates([[1], [1]])


def test_argument_count_errors():
    with pytest.raises(TypeError):
        isin(1)
    with pytest.raises(TypeError):
        isnan(1, 2)
