import datetime as dt

import numpy as np
import pytest

from vantorel3.utils import np_timedelta64_to_timedelta
from vantorel3.utils import calendarhelpers


def test_module_names():
    assert calendarhelpers.dt is dt and calendarhelpers.np is np


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.timedelta64(90, "s"), dt.timedelta(minutes=1, seconds=30)),
        (np.timedelta64(1500, "ms"), dt.timedelta(seconds=1.5)),
        (np.timedelta64(2, "D"), dt.timedelta(days=2)),
        (np.timedelta64(-1, "s"), dt.timedelta(seconds=-1)),
        (np.timedelta64(1, "ns"), dt.timedelta(0)),
        (np.timedelta64(1234567, "us"), dt.timedelta(seconds=1, microseconds=234567)),
    ],
)
def test_conversion(value, expected):
    result = np_timedelta64_to_timedelta(value)
    assert type(result) is dt.timedelta and result == expected
    assert np_timedelta64_to_timedelta(np_timedelta=value) == expected


def test_errors():
    with pytest.raises(ValueError):
        np_timedelta64_to_timedelta(np.timedelta64("NaT"))
    with pytest.raises(OverflowError):
        np_timedelta64_to_timedelta(np.timedelta64(10**12, "D"))
    with pytest.raises(TypeError):
        np_timedelta64_to_timedelta(None)
