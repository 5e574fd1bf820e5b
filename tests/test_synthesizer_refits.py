"""Fits on other rows of the same table: a frame whose columns pandas gave narrower dtypes (no missing value,
so int64 for float64, bool for boolean; whole numbers only in a float column) trains and leaves sampling
working, in the dtypes of the frame the synthesizer learnt the column from; a frame that cannot fit the
metas is refused before training, naming the column, and sampling keeps working."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from vantorel3.synthesizer import TableSynthesizer
from vantorel3.utils import set_random_seed

TINY = dict(batch_size=32, epochs=1, steps_per_epoch=2, verbose=0)
ROWS = 140


def with_missing(rng):
    """A table with missing values in every column but x, as pandas types it."""
    ints = rng.integers(0, 40, ROWS)
    gap = np.arange(ROWS) % 7 == 0
    objects = pd.Series(ints, dtype=object)
    objects[gap] = None
    flags = pd.array(rng.random(ROWS) < 0.5, dtype="boolean")
    flags[gap] = pd.NA
    return pd.DataFrame({
        "x": rng.normal(size=ROWS),
        "whole": np.where(gap, np.nan, ints.astype(float)),  # held as integers, given back as floats
        "objects": objects,                                   # integers and None: text
        "flags": flags,
        "real": rng.normal(size=ROWS) * 10,                   # numbers, no missing value
    })


def without_missing(rng):
    """Other rows of that table, without missing values: the dtypes pandas gives them."""
    ints = rng.integers(0, 40, ROWS)
    return pd.DataFrame({
        "x": rng.normal(size=ROWS),
        "whole": ints,
        "objects": rng.integers(0, 40, ROWS),
        "flags": rng.random(ROWS) < 0.5,
        "real": np.round(rng.normal(size=ROWS) * 10),  # float64 of whole numbers only
    })


def fit(synth, frame):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return synth.fit(frame, **TINY)


def check_sample(synth, reference):
    """The sample comes in the reference's dtypes, with missing values where the reference had them."""
    out = synth.sample(400, seed=3)
    assert out.dtypes.to_dict() == reference.dtypes.to_dict()
    for name in ["whole", "objects", "flags"]:
        assert out[name].isna().any() and out[name].notna().any(), name
    assert not out["real"].isna().any() and (out["real"] % 1 != 0).any()
    return out


def test_a_fit_on_narrower_dtypes_keeps_the_dtypes_the_columns_were_learnt_in():
    rng = np.random.default_rng(0)
    first, second = with_missing(rng), without_missing(rng)
    set_random_seed(1)
    # Fitted on the table, then on other rows; and built on the table, first fitted on other rows.
    refitted = fit(fit(TableSynthesizer.from_df(first), first), second)
    built = fit(TableSynthesizer.from_df(first), second)
    for synth in (refitted, built):
        out = check_sample(synth, first)
        assert set(out["flags"].dropna()) <= {True, False}
        assert set(out["objects"].dropna()) <= set(first["objects"].dropna().astype(str))  # held as text
    # The dtypes the second frame took hold for later fits too.
    fit(refitted, first)
    check_sample(refitted, first)


def test_frames_that_cannot_fit_are_refused_before_training_and_sampling_keeps_working():
    rng = np.random.default_rng(1)
    first = with_missing(rng)
    ints = pd.DataFrame({"x": rng.normal(size=ROWS), "n": rng.integers(0, 40, ROWS)})
    set_random_seed(2)
    synth = fit(TableSynthesizer.from_df(first), first)
    on_ints = TableSynthesizer.from_df(ints)
    # Built from the metas alone, the synthesizer knows no dtype to convert a column to.
    from_metas = TableSynthesizer.from_profileset(synth.profileset)
    nulls = pd.Series(ints["n"], dtype=object)
    nulls[::5] = None
    huge = without_missing(rng)
    huge["whole"] = 2**60 + huge["whole"]  # beyond the integers a float64 holds
    text = without_missing(rng)
    text["objects"] = text["objects"].astype(float) + 0.5
    text["whole"] = rng.choice(["a", "b"], ROWS).astype(object)
    cases = [
        (on_ints, ints.assign(n=nulls),
         "Column 'n' holds a null value, which its metas do not list among its missing values"),
        (from_metas, without_missing(rng),
         "Column 'whole' is of dtype int64 in this frame, which cannot hold the missing values the synthesizer "
         "models it with"),
        (synth, huge, "Column 'whole' is of dtype int64 in this frame, which cannot hold the missing values the "
                      "synthesizer models it with; nor do its values all convert unchanged to float64, its dtype "
                      "when the synthesizer last learnt from a frame"),
        (synth, text, "Column 'whole' is of dtype object in this frame, which does not hold the integers the "
                      "synthesizer models it as"),
    ]
    for model, frame, message in cases:
        epochs = model.n_training_epochs
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            fit(model, frame)
        assert model.n_training_epochs == epochs  # nothing trained
    check_sample(synth, first)


# ------------------------------------- a batch of narrower numbers or fewer categories

def wide(rng):
    """A table whose values need the width of its dtypes: a category that later batches lack, integers
    beyond 32 bits, whole numbers beyond 32 bits in a float column, floats beyond float32, negative
    integers."""
    return pd.DataFrame({
        "letters": pd.Categorical(rng.choice(list("abc"), ROWS)),
        "named": pd.Categorical(rng.choice(list("abc"), ROWS)),
        "big": rng.choice([-5_000_000_000, 5_000_000_000], ROWS) + rng.integers(0, 1000, ROWS),
        "whole": (3_000_000_000 + rng.integers(0, 100, ROWS)).astype(float),
        "huge": rng.random(ROWS) * 1e300,
        "signed": rng.integers(-50, 50, ROWS),
    })


def narrow(rng):
    """A batch of other rows: no 'c', small numbers, and the dtypes pandas gives them."""
    return pd.DataFrame({
        "letters": pd.Categorical(rng.choice(list("ab"), ROWS)),                            # categories a, b
        "named": pd.Categorical(rng.choice(list("ab"), ROWS), categories=list("abc")),   # c named, on no row
        "big": rng.integers(0, 100, ROWS).astype(np.int32),
        "whole": rng.integers(0, 60, ROWS).astype(float),  # held as int32 by the pandas interface
        "huge": rng.random(ROWS).astype(np.float32),
        "signed": pd.array(rng.integers(0, 50, ROWS), dtype="UInt32"),  # no negative number
    })


def test_a_fit_on_narrower_numbers_or_fewer_categories_samples_every_value_the_synthesizer_generates():
    rng = np.random.default_rng(3)
    first, batch = wide(rng), narrow(rng)
    set_random_seed(4)
    for synth in (fit(fit(TableSynthesizer.from_df(first), first), batch), fit(TableSynthesizer.from_df(first), batch)):
        out = synth.sample(300, seed=5)
        assert out.dtypes.to_dict() == first.dtypes.to_dict()
        assert not out.isna().any().any()
        assert np.isfinite(out["huge"]).all() and (out["huge"] > 1e290).all()
        assert out["big"].between(first["big"].min(), first["big"].max()).all() and (out["big"].abs() > 2**31).any()
        assert (out["whole"] >= 3_000_000_000).all() and (out["signed"] < 0).any()
        assert set(out["letters"]) == set(out["named"]) == {"a", "b", "c"}


def test_a_frame_that_cannot_hold_the_generated_values_is_refused_without_a_dtype_to_convert_to():
    rng = np.random.default_rng(5)
    first = wide(rng)
    set_random_seed(6)
    synth = fit(TableSynthesizer.from_df(first), first)
    from_metas = TableSynthesizer.from_profileset(synth.profileset)
    batch = narrow(rng)
    cases = [
        (batch, "Column 'letters' is of dtype category in this frame, which lacks the category 'c' that the "
                "synthesizer generates for it"),
        (batch.assign(letters=first["letters"]),
         "Column 'big' is of dtype int32 in this frame, which cannot hold the values the synthesizer generates for "
         f"it, from {first['big'].min()} to {first['big'].max()}"),
        (first.assign(huge=batch["huge"]), "Column 'huge' is of dtype float32 in this frame, which cannot hold the "
                                           "values the synthesizer generates for it, from "),
    ]
    for frame, message in cases:
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            fit(from_metas, frame)
    assert not from_metas.is_fit


def test_a_spark_fit_on_narrower_types_samples_in_the_types_the_synthesizer_learnt(spark):
    from pyspark.sql import types as T

    rng = np.random.default_rng(7)
    first, batch = wide(rng)[["big", "huge"]], narrow(rng)[["big", "huge"]]
    schema = T.StructType([T.StructField("big", T.LongType()), T.StructField("huge", T.DoubleType())])
    narrower = T.StructType([T.StructField("big", T.IntegerType()), T.StructField("huge", T.FloatType())])
    as_rows = lambda frame: [(int(b), float(h)) for b, h in zip(frame["big"], frame["huge"])]
    sdf, sbatch = spark.createDataFrame(as_rows(first), schema), spark.createDataFrame(as_rows(batch), narrower)
    set_random_seed(8)
    synth = fit(fit(TableSynthesizer.from_df(sdf), sdf), sbatch)
    out = synth.sample(200, seed=9, spark=spark)
    assert out.schema == schema
    got = out.toPandas()
    assert not got.isna().any().any() and np.isfinite(got["huge"]).all()
    assert got["big"].between(first["big"].min(), first["big"].max()).all() and (got["big"].abs() > 2**31).any()
    # Built from a pandas frame, the synthesizer knows no Spark type to convert to.
    pandas_built = fit(TableSynthesizer.from_df(first), first)
    with pytest.raises(ValueError, match="^Column 'big' is of type int in this frame, which cannot hold the values"):
        fit(pandas_built, sbatch)
    assert pandas_built.sample(5, seed=1).dtypes.to_dict() == first.dtypes.to_dict()
