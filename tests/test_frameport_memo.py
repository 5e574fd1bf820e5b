"""Memoised statistics live with their data interface: a dropped interface goes
with its working frames and its caches, on the pandas road and the Spark road."""
import gc
import pickle
import weakref

import cloudpickle
import numpy as np
import pandas as pd
import pytest

from vantorel3.frameport import DataInterfaceFactory, PandasDataInterface, SparkDataInterface
from vantorel3.meta import MetaCollection
from vantorel3.synthesizer import TableSynthesizer


def table(n=200):
    rng = np.random.default_rng(0)
    real = rng.normal(size=n)
    real[::7] = np.nan
    return pd.DataFrame({
        "real": real,
        "count": rng.integers(0, 5, n),
        "colour": rng.choice(["red", "green", "blue"], n).astype(object),
        "stamp": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 10**7, n), unit="s"),
    })


@pytest.fixture(params=["pandas", pytest.param("spark", marks=pytest.mark.xdist_group("spark"))])
def frame(request):
    if request.param == "spark":
        return request.getfixturevalue("spark").createDataFrame(table())
    return table()


@pytest.fixture
def made(monkeypatch):
    """Weak references to every data interface built while the test runs."""
    refs = []
    for cls in (PandasDataInterface, SparkDataInterface):
        def tracked(self, *args, _init=cls.__init__, **kwargs):
            _init(self, *args, **kwargs)
            refs.append(weakref.ref(self))

        monkeypatch.setattr(cls, "__init__", tracked)
    return refs


def test_a_profiled_interface_goes_with_its_last_reference(frame, made):
    gc.collect()
    gc.disable()  # reference counting alone must free it
    try:
        profile = MetaCollection.from_frameport(DataInterfaceFactory.get_frameport_from_df(frame))
        alive = [ref() for ref in made if ref() is not None]
    finally:
        gc.enable()
    assert made and alive == []
    assert sorted(profile["colour"].categories) == ["blue", "green", "red"]


def test_a_built_synthesizer_keeps_no_profiled_interface_alive(frame, made):
    synth = TableSynthesizer.from_df(frame)
    gc.collect()
    assert len(made) == 2  # the table and its datetime parts
    assert [ref() for ref in made if ref() is not None] == []
    assert sorted(synth.profileset["colour"].categories) == ["blue", "green", "red"]


def test_a_pickled_interface_leaves_its_caches_behind():
    interface = PandasDataInterface(table())
    categories = interface.get_categories("colour")
    for dumps in (pickle.dumps, cloudpickle.dumps):
        payload = dumps(interface)
        assert b"get_categories" not in payload
        clone = pickle.loads(payload)
        assert clone.get_categories("colour") == categories and clone.get_categories("colour") is not categories
    assert interface.get_categories("colour") is categories
