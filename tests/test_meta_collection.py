import math
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from vantorel3 import ColumnType
from vantorel3.frameport import PandasDataInterface
from vantorel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MetaCollection,
    MissingValueMeta,
)


def metas(*names):
    return [ConstantMeta(name=n, observed_dtype=ColumnType.LONG, categories=[i]) for i, n in enumerate(names)]


def test_construction_and_reads():
    empty = MetaCollection(metas=[], num_rows=1)
    assert len(empty) == 0 and list(empty) == [] and empty.metas == [] and empty.get_config()["metas"] == {}
    given = metas("z", "a", "m")
    c = MetaCollection(given, 5)
    assert list(c) == list(c.keys()) == ["z", "a", "m"]
    assert [m for _, m in c.items()] == list(c.values()) == c.metas == given
    assert all(x is y for x, y in zip(c.metas, given))
    assert c["a"] is given[1] and c.num_rows == 5
    c.metas.append(given[0])
    assert len(c) == 3
    assert list(c.get_config()["metas"]) == ["z", "a", "m"]
    with pytest.raises(KeyError, match="b"):
        c["b"]
    assert c.get("b") is None and "b" not in c and "a" in c
    for probe in (lambda: c[1], lambda: c.get(1), lambda: 1 in c):
        with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
            probe()


@pytest.mark.parametrize(
    "names, num_rows, error, message",
    [
        (("a", "a"), 3, ValueError, "Cannot create MetaCollection from Metas with the same name. Names given: {'a'}."),
        (("a", "a"), 0, ValueError, "Names given: {'a'}."),
        (("a",), 0, ValueError, "Cannot create MetaCollection with num_rows=0. Must be strictly greater than 0."),
        (("a",), -4, ValueError, "Cannot create MetaCollection with num_rows=-4. Must be strictly greater than 0."),
        (("a",), True, TypeError, "Argument 'num_rows' has incorrect type (expected int, got bool)"),
        (("a",), 5.0, TypeError, "Argument 'num_rows' has incorrect type (expected int, got float)"),
    ],
)
def test_construction_refusals(names, num_rows, error, message):
    with pytest.raises(error) as info:
        MetaCollection(metas(*names), num_rows)
    assert message in str(info.value)


def test_one_pass_iterator_is_refused():
    with pytest.raises(TypeError):
        MetaCollection(iter(metas("a")), 1)


def test_config_round_trip_and_refusals():
    c = MetaCollection(metas("b", "a"), 7)
    config = c.get_config()
    assert list(config) == ["__class__", "metas", "num_rows"] and config["__class__"] == "MetaCollection"
    back = MetaCollection.from_dict(config)
    assert list(back) == ["b", "a"] and back.num_rows == 7 and back == c
    renamed = {**config, "metas": {"x": config["metas"]["b"], "y": config["metas"]["a"]}}
    assert list(MetaCollection.from_dict(renamed)) == ["b", "a"]
    twice = {**config, "metas": {"x": config["metas"]["b"], "y": config["metas"]["b"]}}
    with pytest.raises(ValueError, match="same name"):
        MetaCollection.from_dict(twice)
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        MetaCollection.from_dict(None)
    with pytest.raises(AssertionError):
        MetaCollection.from_dict({**config, "__class__": "AffineMeta"})
    for key in ("metas", "num_rows"):
        broken = dict(config)
        del broken[key]
        with pytest.raises(KeyError, match=key):
            MetaCollection.from_dict(broken)
    unknown = {**config, "metas": {"b": {**config["metas"]["b"], "__class__": "NoSuchMeta"}}}
    with pytest.raises(KeyError, match="NoSuchMeta"):
        MetaCollection.from_dict(unknown)
    with pytest.raises(NotImplementedError):
        MetaCollection.from_dict({**config, "metas": {"b": {**config["metas"]["b"], "__class__": "Meta"}}})
    with pytest.raises(AttributeError):
        MetaCollection.from_dict({**config, "metas": []})
    with pytest.raises(TypeError, match="num_rows"):
        MetaCollection.from_dict({**config, "num_rows": 7.0})


class Recording:
    """A data interface stand-in that records the statistics asked of it."""

    def __init__(self, columns):
        self.columns = columns
        self.num_rows = 3
        self.calls = []

    def assert_column_names_exist(self, names, text):
        self.calls.append("assert")
        missing = set(names) - set(self.columns)
        if missing:
            raise KeyError(f"The following column names do not exist in the data interface: {missing}. {text}")

    def __getattr__(self, name):
        raise AssertionError(f"unexpected statistic {name}")


def test_from_frameport_argument_checks():
    fp = Recording([])
    with pytest.raises(ValueError, match="^Cannot extract meta information from a dataset with no columns$"):
        MetaCollection.from_frameport(fp, meta_overrides=[{"name": "x", "type": "AffineMeta"}])
    fp = Recording(["a"])
    with pytest.raises(KeyError, match="Passed in via meta_overrides."):
        MetaCollection.from_frameport(fp, meta_overrides=[{"name": "b", "type": "AffineMeta"}])
    assert fp.calls == ["assert"]
    with pytest.raises(KeyError, match="name"):
        MetaCollection.from_frameport(fp, meta_overrides=[{"type": "AffineMeta"}])
    for kw, arg in (
        (dict(meta_overrides=({"name": "a", "type": "AffineMeta"},)), "meta_overrides"),
        (dict(num_quantiles=100.0), "num_quantiles"),
        (dict(min_num_unique=True), "min_num_unique"),
    ):
        with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
            MetaCollection.from_frameport(fp, **kw)


N = 60


def mixed_frame():
    rng = np.random.default_rng(3)
    mask = np.arange(N) % 5 == 0
    return pd.DataFrame(
        {
            "nullable int": pd.array([None if m else i % 4 for i, m in enumerate(mask)], dtype="Int64"),
            "float": np.where(mask, np.nan, rng.normal(size=N)),
            "flag": pd.Series([None if m else bool(i % 2) for i, m in enumerate(mask)], dtype=object),
            "text": [None if m else f"t{i % 3}" for i, m in enumerate(mask)],
            "stamp": pd.Series(pd.date_range("2022-03-01", periods=N, freq="5h", tz="Europe/Berlin")).where(~mask),
            "delta": pd.to_timedelta(rng.integers(0, 10**6, N), unit="s"),
            "sequence": np.arange(N) * 2 + 10,
            "nothing": [np.nan] * N,
        }
    )


def test_from_frameport_describes_a_mixed_table():
    fp = PandasDataInterface(mixed_frame())
    a = MetaCollection.from_frameport(fp)
    b = MetaCollection.from_frameport(PandasDataInterface(mixed_frame()), meta_overrides=[])
    assert a == b and a.num_rows == N
    kinds = {name: type(m) for name, m in a.items()}
    assert kinds == {
        "nullable_int": CategoricalMeta,
        "float": AffineMeta,
        "flag": BooleanMeta,
        "text": CategoricalMeta,
        "stamp": DatetimeMeta,
        "delta": AffineMeta,
        "sequence": AffineMeta,
        "nothing": ConstantMeta,
    }
    assert a["sequence"].intervals == [2] and a["sequence"].gapprofile is None
    assert all(isinstance(a[c].gapprofile, MissingValueMeta) for c in ("nullable_int", "float", "flag", "text", "stamp"))
    assert a["nothing"].gapprofile.proportion_missing == 1.0
    back = MetaCollection.from_dict(a.get_config())
    assert back == a and list(back) == list(a)
    over = MetaCollection.from_frameport(fp, meta_overrides=[{"name": "sequence", "type": "CategoricalMeta"}],
                                         num_quantiles=5, min_num_unique=2)
    assert type(over["sequence"]) is CategoricalMeta and len(over["float"].quantiles) == 5
    assert type(over["nullable_int"]) is AffineMeta


def run_python(code):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=300)


def test_pickled_collection_is_equal_in_another_process(tmp_path):
    frame = mixed_frame()
    collection = MetaCollection.from_frameport(PandasDataInterface(frame))
    (tmp_path / "c.pkl").write_bytes(pickle.dumps(collection))
    frame.to_pickle(tmp_path / "f.pkl")
    result = run_python(f"""
        import pickle, pandas as pd
        from vantorel3.frameport import PandasDataInterface
        from vantorel3.meta import MetaCollection
        loaded = pickle.loads(open({str(tmp_path / "c.pkl")!r}, "rb").read())
        rebuilt = MetaCollection.from_frameport(PandasDataInterface(pd.read_pickle({str(tmp_path / "f.pkl")!r})))
        assert type(loaded) is MetaCollection and loaded.num_rows == rebuilt.num_rows
        assert list(loaded) == list(rebuilt)
        assert loaded == rebuilt
        print("equal")
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "equal" in result.stdout


def test_end_to_end_through_training_batches():
    frame = mixed_frame()
    fp = PandasDataInterface(frame)
    collection = MetaCollection.from_frameport(fp)
    batch = next(iter(fp.get_tf_dataset(collection, N)))
    out = fp.from_tensors(batch, collection)
    assert list(out.columns) == list(frame.columns)
    assert dict(out.dtypes) == dict(frame.dtypes)
    for name in frame.columns:
        meta = collection[fp.inv_column_name_mapping[name]] if hasattr(fp, "inv_column_name_mapping") else None
        missing = out[name].isna().to_numpy()
        assert (missing == frame[name].isna().to_numpy()).all(), name
        if meta is not None and meta.gapprofile is not None:
            codes = batch[meta.gapprofile.name].numpy()
            assert ((codes > 0) == missing).all(), name
    present = ~frame["float"].isna()
    assert np.allclose(out["float"][present], frame["float"][present])
    assert (out["sequence"] == frame["sequence"]).all()
