"""The collections between the pandas data interface and the models: a whole
table forward and back, datetime precision, tracing, and pickling to another
process."""
import os
import pickle
import subprocess
import sys
import textwrap

import cloudpickle
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3.frameport import PandasDataInterface
from vantorel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta, MetaCollection
from vantorel3.transformer import TransformerCollection


def sampled_form(features, inverse):
    """The forward features as the models return them: one-hot slots become
    class indices, in the index dtype that each inverse transformer reads;
    the calendar parts, which nothing samples, are left out."""
    index_dtypes = {
        t._col: tf.int64 if t.dtype == "int64" else tf.int32
        for t in inverse.transformers
        if type(t).__name__ in ("CategoricalTransformer", "BooleanTransformer")
    }
    return {
        name: tf.argmax(value, axis=1, output_type=index_dtypes[name]) if name in index_dtypes else value
        for name, value in features.items()
        if name in inverse.features
    }


def tolerance(meta):
    """How far a value may move on its way through its float32 feature.

    Forward, a value within 1e-6 of the lowest or highest quantile is taken as
    that quantile; the probability p of every other value is cast to float32
    and mapped through the normal quantile function in float32.  Inverse, the
    float32 normal distribution function gives p back, clipped to
    [1e-6, 1 - 1e-6].  The float32 steps (the cast, the quantile function and
    the distribution function, each within about one float32 step of p)
    move p by at most 4 * 2**-24, and the clip by at most 1e-6 (at the
    ends).  The way back multiplies a change of p by the slope of the
    quantile curve, at most its steepest segment.
    """
    q = np.asarray(meta.quantiles, dtype=np.float64)
    steepest = np.max(np.diff(q) * (len(q) - 1))
    return 1e-6 + steepest * (1e-6 + 4 * 2.0**-24)


def mixed_frame(rows=48, seed=5):
    rng = np.random.default_rng(seed)
    amount = np.round(rng.gamma(2.0, 30.0, rows), 2)
    amount[rng.random(rows) < 0.15] = np.nan
    flag = (rng.random(rows) < 0.5).astype(object)
    flag[rng.random(rows) < 0.15] = None
    city = np.array(["paris", "lyon", "nice"], dtype=object)[rng.integers(0, 3, rows)]
    city[rng.random(rows) < 0.15] = None
    when = pd.Series(pd.Timestamp("2024-03-30") + pd.to_timedelta(rng.integers(0, 2 * 86400, rows), unit="s"))
    when[rng.random(rows) < 0.15] = pd.NaT
    return pd.DataFrame(
        {
            "amount": amount,
            "flag": flag,
            "const": ["k"] * rows,
            "city": city,
            "level": rng.integers(1, 4, rows),
            "when": when.dt.tz_localize("Europe/Paris", nonexistent="shift_forward"),
            "span": pd.to_timedelta(rng.integers(0, 10_000, rows), unit="s"),
        }
    )


def test_a_table_goes_forward_and_back():
    df = mixed_frame()
    di = PandasDataInterface(df)
    metas = MetaCollection.from_frameport(di)
    kinds = {m.name: type(m) for m in metas.metas}
    assert kinds == {"amount": AffineMeta, "flag": BooleanMeta, "const": ConstantMeta, "city": CategoricalMeta,
                     "level": CategoricalMeta, "when": DatetimeMeta, "span": AffineMeta}
    assert metas["span"].intervals is None or len(metas["span"].intervals) > 1  # the quantile path
    forward = TransformerCollection.from_profileset(metas)
    inverse = TransformerCollection.from_profileset(metas, inverse=True)

    features = next(iter(di.get_tf_dataset(metas, len(df)).map(forward)))
    columns = inverse(sampled_form(features, inverse))
    back = di.from_tensors(columns, metas)

    assert list(back.columns) == list(df.columns)
    assert list(back.dtypes) == list(df.dtypes)
    for name in df.columns:
        missing = df[name].isna().to_numpy()
        assert (back[name].isna().to_numpy() == missing).all(), name
        got, want = back[name][~missing], df[name][~missing]
        if name in ("flag", "const", "city", "level", "span"):
            assert got.tolist() == want.tolist(), name
    assert np.all(np.abs(back["amount"] - df["amount"]).dropna() <= tolerance(metas["amount"]))
    moved = (back["when"] - df["when"]).dropna().dt.total_seconds().abs()
    assert moved.max() <= tolerance(metas["when"].unix_meta) < 1.0
    # the integer spans move by less than half a second, so they round back exactly
    assert tolerance(metas["span"]) < 0.5


def test_datetime_seconds_reach_the_transformer_in_float64():
    # 2023-12-31 23:59:30 UTC; as float32 it would read 2024-01-01 00:00
    stamps = pd.to_datetime(["2023-12-31 23:59:30", "2023-06-15 08:15:00", "2022-02-01 12:00:00",
                             "2021-07-04 18:30:00"] * 3)
    df = pd.DataFrame({"t": stamps})
    di = PandasDataInterface(df)
    metas = MetaCollection.from_frameport(di)
    forward = TransformerCollection.from_profileset(metas)
    batch = dict(next(iter(di.get_tf_dataset(metas, len(df)))))
    assert batch["t"].dtype == tf.float64 and batch["t"].numpy()[0] == 1704067170.0
    for features in (forward(dict(batch)), next(iter(tf.data.Dataset.from_tensors(batch).map(forward)))):
        parts = {}
        for kind in ("hour", "dow", "day", "month", "year"):
            part_meta = getattr(metas["t"], f"{kind}_meta")
            slot = int(features[part_meta.name].numpy()[0].argmax())
            parts[kind] = part_meta.categories[slot - 1]
        assert parts == {"hour": 23, "dow": 6, "day": 31, "month": 12, "year": 2023}


def deterministic_frame():
    rows = 24
    rng = np.random.default_rng(8)
    city = np.array(["a", "b", "c"], dtype=object)[rng.integers(0, 3, rows)]
    city[::5] = None
    return pd.DataFrame(
        {
            "x": rng.normal(size=rows),
            "city": city,
            "flag": rng.random(rows) < 0.5,
            "t": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**8, rows), unit="s"),
        }
    )


def test_forward_collection_eagerly_in_a_dataset_and_in_a_function():
    di = PandasDataInterface(deterministic_frame())
    metas = MetaCollection.from_frameport(di)
    forward = TransformerCollection.from_profileset(metas)
    batch = dict(next(iter(di.get_tf_dataset(metas, 8))))
    eager = forward(dict(batch))
    mapped = next(iter(tf.data.Dataset.from_tensors(batch).map(forward)))
    traced = tf.function(lambda d: forward(d))(dict(batch))
    assert list(eager) == list(traced)
    for name in eager:
        np.testing.assert_array_equal(eager[name].numpy(), mapped[name].numpy())
        np.testing.assert_array_equal(eager[name].numpy(), traced[name].numpy())


def wide_frame(rows, seed):
    """Numbers of every kind (with missing values, ties, float32, integers
    over short and wide ranges), a datetime reaching back before 1970 with
    missing values, categories of low and high cardinality, a boolean."""
    rng = np.random.default_rng(seed)
    amount = rng.lognormal(3.0, 1.0, rows)
    amount[rng.random(rows) < 0.05] = np.nan
    ratio = np.round(rng.normal(size=rows), 1)
    ratio[rng.random(rows) < 0.1] = np.nan
    stamp = pd.Series(pd.Timestamp("1950-01-01") + pd.to_timedelta(rng.integers(0, 80 * 365 * 86400 * 1000, rows),
                                                                    unit="ms"))
    stamp[rng.random(rows) < 0.04] = pd.NaT
    city = np.array(["paris", "lyon", "nice", "lille", "brest"], dtype=object)[rng.integers(0, 5, rows)]
    city[rng.random(rows) < 0.03] = None
    return pd.DataFrame({
        "amount": amount,
        "ratio": ratio,
        "count": rng.integers(0, 1000, rows),
        "wide": rng.integers(-10**12, 10**12, rows),
        "score": rng.random(rows).astype("float32"),
        "stamp": stamp,
        "city": city,
        "product": np.array([f"p{i:03d}" for i in range(150)], dtype=object)[rng.integers(0, 150, rows)],
        "level": rng.integers(0, 10, rows),
        "flag": rng.random(rows) < 0.5,
    })


@pytest.mark.parametrize("seed", [0, 1])
def test_forward_collection_gives_its_members_features_bit_for_bit(seed):
    di = PandasDataInterface(wide_frame(3000, seed))
    metas = MetaCollection.from_frameport(di)
    forward = TransformerCollection.from_profileset(metas)
    imputed = {t.col: t.missing_value_col for t in forward.transformers
               if type(t).__name__ == "MissingValueTransformer"}
    assert imputed  # their draws are random: compared on the other rows

    def bits(features, batch, name):
        value = features[name].numpy().copy()
        if name in imputed:
            value[batch[imputed[name]].numpy() > 0] = 0
        return value.tobytes()

    batch = next(iter(di.get_tf_dataset(metas, 1000)))
    for rows in (1000, 997):
        part = {name: value[:rows] for name, value in batch.items()}
        xs = dict(part)
        for member in forward.transformers:  # the members' own calls, in order
            xs.update(member(xs))
        for got in (forward(dict(part)), next(iter(tf.data.Dataset.from_tensors(part).map(forward)))):
            assert sorted(got) == sorted(forward.features)
            for name in got:
                assert bits(got, part, name) == bits(xs, part, name), (rows, name)
    assert len(forward._quantile_groups) == 1


def run_python(code, *flags):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)


def test_forward_collection_pickles_to_another_process(tmp_path):
    di = PandasDataInterface(deterministic_frame())
    metas = MetaCollection.from_frameport(di)
    forward = TransformerCollection.from_profileset(metas)
    batch = {k: v.numpy() for k, v in next(iter(di.get_tf_dataset(metas, 8))).items()}
    before = cloudpickle.dumps(forward)
    expected = {k: v.numpy() for k, v in forward({k: tf.constant(v) for k, v in batch.items()}).items()}
    after = cloudpickle.dumps(forward)  # the lookup tables are built now
    (tmp_path / "work.pkl").write_bytes(pickle.dumps({"before": before, "after": after, "batch": batch}))

    # The other process also runs with assertions disabled (python -O): the
    # checks the library calls assertions are then skipped.
    code = f"""
        import pickle
        import numpy as np
        import tensorflow as tf
        from vantorel3.transformer import *
        work = pickle.loads(open({str(tmp_path / "work.pkl")!r}, "rb").read())
        out = {{}}
        for key in ("before", "after"):
            collection = pickle.loads(work[key])
            mapped = tf.data.Dataset.from_tensors(work["batch"]).map(collection)
            out[key] = {{k: v.numpy() for k, v in next(iter(mapped)).items()}}
        config = BooleanTransformer("b", False, tf.bool).get_config()
        out["untagged"] = type(ConstantTransformer.from_dict(dict(config, constant=1), False)).__name__
        out["datetime"] = DatetimeTransformer("t", False, tf.float64, {{}}).name
        try:
            CategoricalTransformer("c", False, ["a"], tf.string).call({{"c": tf.constant(["a"])}})
        except AttributeError:
            out["unbuilt"] = "no assertion"
        open({str(tmp_path / "out.pkl")!r}, "wb").write(pickle.dumps(out))
    """
    result = run_python(code, "-O")
    assert result.returncode == 0, result.stderr[-3000:]
    out = pickle.loads((tmp_path / "out.pkl").read_bytes())
    for key in ("before", "after"):
        assert list(out[key]) == list(expected)
        for name, value in expected.items():
            np.testing.assert_array_equal(out[key][name], value)
    assert (out["untagged"], out["datetime"], out["unbuilt"]) == ("ConstantTransformer", "DatetimeTransformer_t",
                                                                  "no assertion")


def test_inverse_collection_pickles():
    di = PandasDataInterface(deterministic_frame())
    metas = MetaCollection.from_frameport(di)
    inverse = TransformerCollection.from_profileset(metas, inverse=True)
    restored = pickle.loads(cloudpickle.dumps(inverse))
    assert [t.name for t in restored.transformers] == [t.name for t in inverse.transformers]
    assert all(t.inverse is True for t in restored.transformers)
