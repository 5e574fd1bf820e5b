"""Internal column names: distinct columns get distinct internal names on pandas
and on Spark, and synthetic tables carry the user's own labels."""
import itertools

import numpy as np
import pandas as pd
import pytest

from vantorel3.frameport import PandasDataInterface, SparkDataInterface
from vantorel3.frameport.frameport import _internal_names
from vantorel3.synthesizer import TableSynthesizer

TINY = dict(batch_size=20, epochs=1, steps_per_epoch=2, verbose=0)


@pytest.mark.parametrize("labels, expected", [
    (["имя", "город", "年齢"], ["A_1", "A_", "A_2"]),  # ordered by label where the safe forms meet
    (["a b", "a_b"], ["a_b_1", "a_b"]),                 # a safe label keeps itself
    (["a b", "A_B"], ["a_b_1", "A_B"]),                 # Spark does not tell case apart
    (["x y", "x_y", "x_y_1", "x y 2", "x?y"], ["x_y_3", "x_y", "x_y_1", "x_y_2", "x_y_4"]),
    (["a!", "a?", "a_1"], ["a_", "a_2", "a_1"]),        # after a trailing "_" only the number
    (["first name", "age", " Age (years)"], ["first_name", "age", "A_Age_years_"]),
])
def test_internal_names_are_distinct_safe_and_independent_of_column_order(labels, expected):
    assert _internal_names(labels) == expected
    for order in itertools.permutations(range(len(labels))):
        assert _internal_names([labels[i] for i in order]) == [expected[i] for i in order]


def test_labels_that_cannot_be_named_are_refused():
    with pytest.raises(ValueError, match="^Column label 'a' occurs more than once; give every column a label"):
        _internal_names(["a", "b", "a"])
    with pytest.raises(TypeError, match="col_name"):
        _internal_names(["a", 7])


def headers_frame(n=60):
    """Headers in Cyrillic and CJK, two headers that sanitise alike, missing values and a datetime,
    each column in a range of its own so that a swapped column shows."""
    rng = np.random.default_rng(4)
    holes = rng.random(n) < 0.2
    return pd.DataFrame({
        "имя": rng.choice(["анна", "борис"], n).astype(object),
        "город": np.where(holes, np.nan, rng.uniform(1000, 2000, n)),
        "年齢": rng.integers(20, 30, n),
        "a b": np.where(holes[::-1], np.nan, rng.uniform(0, 1, n)),
        "a_b": pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 50, n), unit="D")).mask(holes),
    })


def assert_own_columns(sample, frame):
    assert list(sample.columns) == list(frame.columns)
    assert set(sample["имя"].dropna()) <= {"анна", "борис"}
    assert sample["город"].dropna().between(1000, 2000).all() and sample["a b"].dropna().between(0, 1).all()
    assert sample["年齢"].between(20, 29).all()
    assert sample["a_b"].dropna().between(pd.Timestamp("2020-01-01"), pd.Timestamp("2020-02-19")).all()


def test_pandas_road_keeps_the_users_headers():
    frame = headers_frame()
    di = PandasDataInterface(frame)
    assert di.columns == ["A_1", "A_", "A_2", "a_b_1", "a_b"]
    synth = TableSynthesizer.from_df(frame)
    gaps = {name: meta.gapprofile.name for name, meta in synth.profileset.items() if meta.gapprofile}
    assert gaps.items() >= {"A_": "A__missing_values", "a_b_1": "a_b_1_missing_values",
                            "a_b": "a_b_missing_values"}.items()
    # The metas serve the same table with its columns in another order.
    synth.fit(frame[list(reversed(frame.columns))], **TINY)
    sample = synth.sample(200, seed=3)
    assert_own_columns(sample, frame)
    assert sample.dtypes.tolist() == frame.dtypes.tolist()


def test_spark_road_names_alike_and_keeps_the_users_headers(spark):
    frame = headers_frame()
    sdf = spark.createDataFrame(frame)
    assert SparkDataInterface(sdf).columns == PandasDataInterface(frame).columns
    synth = TableSynthesizer.from_df(sdf)
    synth.fit(sdf.select(*reversed(sdf.columns)), **TINY)
    sample = synth.sample(200, seed=3, spark=spark)
    assert sample.columns == list(frame.columns)
    assert_own_columns(sample.toPandas(), frame)
