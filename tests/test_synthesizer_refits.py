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
