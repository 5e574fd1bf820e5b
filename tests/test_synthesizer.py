"""The table synthesizer on the pandas road: building, training and sampling with real models."""
import gc
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3.meta import AffineMeta, MetaCollection
from vantorel3.schema import TrainConfig
from vantorel3.synthesizer import TableSynthesizer
from vantorel3.utils import set_random_seed

TINY = dict(batch_size=64, epochs=1, steps_per_epoch=2, verbose=0)


def small_frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({
        "x": x,
        "y": np.where(rng.random(n) < 0.1, np.nan, 2 * x + rng.normal(scale=0.1, size=n)),
        "colour": rng.choice(["red", "green", "blue"], n).astype(object),
        "count": rng.integers(0, 5, n),
    })


@pytest.fixture(scope="module")
def fitted():
    """One small synthesizer, fitted once with a tiny training."""
    set_random_seed(1)
    frame = small_frame()
    synth = TableSynthesizer.from_df(frame)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.fit(frame, **TINY)
    return synth, frame


class SpyFit:
    """Stands in for a model collection's fit and records what it was given."""

    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)


# ----------------------------------------------------------------------------- building


@pytest.mark.parametrize("value", [[1, 2], {"a": [1]}, np.zeros((2, 2))])
def test_from_df_refuses_what_is_no_dataframe(value):
    with pytest.raises(NotImplementedError, match=r"^DataInterface for dataframe type .* is not supported\.$"):
        TableSynthesizer.from_df(value)


def test_new_synthesizer_is_unfitted_and_aliases_its_operations():
    synth = TableSynthesizer.from_df(small_frame())
    assert synth.is_fit is False and synth.frameport is None
    assert (synth._batch_size, synth._epochs, synth._steps_per_epoch) == (None, None, None)
    assert synth.n_training_epochs is None
    assert synth.learn == synth.fit and synth.synthesize == synth.sample
    assert list(synth.profileset) == ["x", "y", "colour", "count"]
    with pytest.raises(ValueError, match=r"^You must fit the synthesizer before sampling\. Please call \.fit\(\) or \.learn\(\)$"):
        synth.synthesize(10)


def test_one_default_configuration_travels_through_a_subclass_build():
    seen = []

    class Recording(TableSynthesizer):
        @classmethod
        def from_frameport(cls, frameport, config=None):
            seen.append(("frameport", cls, config))
            return super().from_frameport(frameport, config)

        @classmethod
        def from_profileset(cls, profileset, config=None):
            seen.append(("profileset", cls, config))
            return super().from_profileset(profileset, config=config)

    synth = Recording.from_df(small_frame(), None)
    assert [(step, cls) for step, cls, _ in seen] == [("frameport", Recording), ("profileset", Recording)]
    assert isinstance(seen[0][2], TrainConfig) and seen[0][2] is seen[1][2]
    assert type(synth) is TableSynthesizer


class DuckConfig:
    """A configuration with every member a build reads, any of them replaceable."""

    def __init__(self, **members):
        self.meta_overrides = None
        self.model_overrides = None
        self.num_quantiles, self.min_num_unique = 100, 10
        self.max_deep_categories, self.category_threshold_multiplier = 10, 2.5
        self.__dict__.update(members)

    def get_meta_overrides(self):
        return self.meta_overrides

    def get_model_overrides(self):
        return self.model_overrides


@pytest.mark.parametrize("members, error, argument", [
    ({"num_quantiles": True}, TypeError, "num_quantiles"),
    ({"min_num_unique": 10.0}, TypeError, "min_num_unique"),
    ({"meta_overrides": ({"name": "x", "type": "AffineMeta"},)}, TypeError, "meta_overrides"),
    ({"model_overrides": ({"type": "SamplingModel", "columns": ["colour"]},)}, TypeError, "model_overrides"),
    ({"max_deep_categories": "10"}, TypeError, "max_deep_categories"),
])
def test_configuration_values_are_checked_where_they_are_used(members, error, argument):
    with pytest.raises(error, match=f"Argument '{argument}' has incorrect type"):
        TableSynthesizer.from_df(small_frame(), DuckConfig(**members))


def test_build_failures_of_the_table_and_the_overrides():
    class NoColumns:  # the pandas interface refuses such a frame itself
        columns = []

    with pytest.raises(ValueError, match="^Cannot extract meta information from a dataset with no columns$"):
        TableSynthesizer.from_frameport(NoColumns())
    config = TrainConfig(meta_overrides=[{"name": "nope", "type": "AffineMeta"}])
    with pytest.raises(KeyError, match="Passed in via meta_overrides."):
        TableSynthesizer.from_df(small_frame(), config)
    with pytest.raises(TypeError):
        TableSynthesizer.from_df(small_frame(), DuckConfig(category_threshold_multiplier=[2.5]))
    with pytest.raises(AttributeError):
        TableSynthesizer.from_df(small_frame(), object())


def test_overrides_reach_metas_and_models_and_one_configuration_serves_two_builds():
    config = TrainConfig(meta_overrides=[{"name": "count", "type": "AffineMeta"}],
                         model_overrides=[{"type": "SamplingModel", "columns": ["colour"]}])
    first = TableSynthesizer.from_df(small_frame(), config)
    second = TableSynthesizer.from_df(small_frame(), config)
    assert isinstance(first.profileset["count"], AffineMeta)

    def assignment(synth):
        return [(type(model).__name__, sorted(model.profileset)) if hasattr(model, "profileset")
                else type(model).__name__ for model in synth.learnerset.models]

    assert "SamplingModel" in [type(model).__name__ for model in first.learnerset.models]
    assert assignment(first) == assignment(second)
    assert first.learnerset is not second.learnerset
    assert config.model_overrides == [{"type": "SamplingModel", "columns": ["colour"]}]


def test_from_profileset_builds_from_stored_metas_without_a_table(fitted):
    synth, frame = fitted
    restored = MetaCollection.from_dict(synth.profileset.get_config())
    fresh = TableSynthesizer.from_profileset(restored)
    assert fresh.profileset is restored and fresh.frameport is None
    fresh.fit(frame, **TINY)
    assert list(fresh.sample(7).columns) == list(frame.columns)


def test_constructor_keeps_parts_of_different_tables_as_given(fitted):
    synth, _ = fitted
    other = TableSynthesizer.from_df(pd.DataFrame({"z": np.arange(20.0) % 3}))
    mixed = TableSynthesizer(synth.profileset, other.encoderset, synth.inverse_encoderset, other.learnerset)
    assert mixed.profileset is synth.profileset and mixed.learnerset is other.learnerset
    assert mixed.encoderset is other.encoderset and mixed.inverse_encoderset is synth.inverse_encoderset


# ----------------------------------------------------------------------------- training


def test_fit_defaults_and_the_lowered_batch_size(monkeypatch):
    frame = small_frame(600)
    synth = TableSynthesizer.from_df(frame)
    spy = SpyFit()
    monkeypatch.setattr(synth.learnerset, "fit", spy)
    with pytest.warns(UserWarning) as caught:
        assert synth.fit(frame) is synth
    assert [str(w.message) for w in caught] == [
        "Batch size (1024) is larger than the number of rows per worker in the\n"
        "                dataset (600). Setting batch_size to 600."]
    (call,) = spy.calls
    assert (call["epochs"], call["steps_per_epoch"], call["callbacks"], call["verbose"]) == (400, 50, None, 1)
    batch = next(iter(call["data"]))
    assert {int(t.shape[0]) for t in batch.values()} == {600}
    assert (synth._batch_size, synth._epochs, synth._steps_per_epoch) == (600, 400, 50)
    assert synth.is_fit is True and synth.frameport is not None

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        synth.fit(frame, batch_size=600)


@pytest.mark.parametrize("kwargs, message", [
    ({"num_workers": 0}, "^num_workers should be >= 1, you supplied 0$"),
    ({"num_workers": -3}, "^num_workers should be >= 1, you supplied -3$"),
    ({"batch_size": 0}, "^batch_size should be >= 1, you supplied 0$"),
    ({"epochs": -1}, "^epochs should be >= 1, you supplied -1$"),
    ({"steps_per_epoch": 0}, "^steps_per_epoch should be >= 1, you supplied 0$"),
    # A batch size of the user's own that the workers cannot split, although 300 rows would lower it.
    ({"batch_size": 1022, "num_workers": 4}, r"^batch_size and num_tasks must be divisible without remainder"),
    ({"batch_size": 1024, "num_workers": 256}, r"^You must choose a batch_size per worker"),
    # 300 rows give 40 workers 7 each.
    ({"batch_size": 320, "num_workers": 40},
     r"^The table has 300 rows, too few for 40 workers, which need at least 8 rows each \(320 in all\); "
     r"train with fewer workers$"),
])
def test_fit_refusals_leave_the_synthesizer_as_it_was(fitted, kwargs, message):
    synth, frame = fitted
    before = (synth.is_fit, synth.frameport, synth._batch_size, synth.n_training_epochs)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=message):
            synth.fit(frame, **kwargs)
    assert not caught  # refused before any batch size was lowered
    assert (synth.is_fit, synth.frameport, synth._batch_size, synth.n_training_epochs) == before


@pytest.mark.parametrize("kwargs, argument, expected", [
    ({"batch_size": True}, "batch_size", "int"),
    ({"epochs": 2.0}, "epochs", "int"),
    ({"steps_per_epoch": np.int64(3)}, "steps_per_epoch", "int"),
    ({"num_workers": None}, "num_workers", "int"),
    ({"callbacks": ()}, "callbacks", "list"),
    ({"verbose": False}, "verbose", "int"),
])
def test_fit_argument_types(fitted, kwargs, argument, expected):
    synth, frame = fitted
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected {expected}, got "):
        synth.fit(frame, **kwargs)


@pytest.mark.parametrize("batch_size, num_workers, message", [
    (15, 2, "^batch_size and num_tasks must be divisible without remainder"),
    (12, 2, r"^You must choose a batch_size per worker \(batch_size / num_tasks\) of at least 8\. $"),
    (16, 2, None),
    (3, 1, None),
])
def test_distributed_batch_checks(batch_size, num_workers, message):
    check = TableSynthesizer._check_distributed_args
    if message is None:
        assert check(batch_size, num_workers) is None
    else:
        with pytest.raises(ValueError, match=message):
            check(batch_size=batch_size, num_workers=num_workers)


ONE_WORKER_LOWERED = ("Batch size (1024) is larger than the number of rows per worker in the\n"
                      "                dataset (600). Setting batch_size to 600.")


@pytest.mark.parametrize("batch_size, num_rows, num_workers, expected, warning", [
    (32, 30, 2, 30, "Batch size (32) is larger than the 30 rows that 2 workers share evenly in the dataset "
                    "(15 rows per worker). Setting batch_size to 30 (15 per worker)."),
    (16, 17, 2, 16, None),  # 8 rows for each worker's half of the batch
    (1024, 1000, 4, 1000, "Batch size (1024) is larger than the 1000 rows that 4 workers share evenly in the "
                          "dataset (250 rows per worker). Setting batch_size to 1000 (250 per worker)."),
    (1024, 1003, 4, 1000, "Batch size (1024) is larger than the 1000 rows that 4 workers share evenly in the "
                          "dataset (250 rows per worker). Setting batch_size to 1000 (250 per worker)."),
    (1000, 1003, 4, 1000, None),
    (64, 1003, 4, 64, None),
    (1024, 600, 1, 600, ONE_WORKER_LOWERED),
    (17, 17, 1, 17, None),
])
def test_check_batch_size_lowers_to_a_batch_the_workers_can_split(fitted, batch_size, num_rows, num_workers,
                                                                  expected, warning):
    synth, _ = fitted
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert synth._check_batch_size(batch_size=batch_size, num_rows=num_rows, num_workers=num_workers) == expected
    assert [str(w.message) for w in caught] == ([] if warning is None else [warning])
    assert TableSynthesizer._check_distributed_args(expected, num_workers) is None


@pytest.mark.parametrize("num_rows, num_workers, text", [
    (15, 2, "15 rows, too few for 2 workers, which need at least 8 rows each (16 in all)"),
    (1, 2, "1 row, too few for 2 workers, which need at least 8 rows each (16 in all)"),
    (0, 3, "0 rows, too few for 3 workers, which need at least 8 rows each (24 in all)"),
    (31, 4, "31 rows, too few for 4 workers, which need at least 8 rows each (32 in all)"),
])
def test_a_table_too_small_for_the_workers_is_refused_in_one_line(fitted, num_rows, num_workers, text):
    synth, _ = fitted
    message = f"The table has {text}; train with fewer workers"
    for check in [lambda: synth._check_batch_size(8 * num_workers, num_rows, num_workers),
                  lambda: TableSynthesizer._rows_for_workers(num_rows, num_workers)]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(ValueError) as refused:
                check()
        assert str(refused.value) == message


def test_check_batch_size_argument_types(fitted):
    synth, _ = fitted
    with pytest.raises(TypeError, match="Argument 'num_rows' has incorrect type"):
        synth._check_batch_size(10, 10.0, 1)
    with pytest.raises(TypeError, match="Argument 'num_workers' has incorrect type"):
        TableSynthesizer._rows_for_workers(10, True)


def test_fit_matches_columns_by_name():
    frame = small_frame()
    synth = TableSynthesizer.from_df(frame)
    with pytest.raises(ValueError, match=r"missing \['count'\]; not in the synthesizer \['extra'\]"):
        synth.fit(frame.drop(columns="count").assign(extra=1.0), **TINY)
    with pytest.raises(ValueError, match=r"missing \['y'\]\.$"):
        synth.fit(frame.drop(columns="y"), **TINY)
    assert synth.is_fit is False

    shuffled = frame[["colour", "count", "y", "x"]]
    synth.fit(shuffled, **TINY)
    sample = synth.sample(200, seed=3)
    assert list(sample.columns) == list(frame.columns)
    assert sample.dtypes.to_dict() == frame.dtypes.to_dict()
    assert set(sample["colour"]) <= {"red", "green", "blue"}


class StopAfter(tf.keras.callbacks.Callback):
    def __init__(self, epochs):
        super().__init__()
        self.epochs = epochs

    def on_epoch_end(self, epoch, logs=None):
        if epoch + 1 >= self.epochs:
            self.model.stop_training = True


def test_n_training_epochs_counts_the_epochs_run_over_every_fit():
    frame = small_frame()
    synth = TableSynthesizer.from_df(frame)
    synth.fit(frame, batch_size=64, epochs=10, steps_per_epoch=3, callbacks=[StopAfter(2)], verbose=0)
    assert synth.n_training_epochs == 2
    synth.fit(frame, batch_size=64, epochs=3, steps_per_epoch=5, verbose=0)
    assert synth.n_training_epochs == 5


def test_n_training_epochs_without_a_neural_model():
    frame = pd.DataFrame({"id": np.arange(50)})
    synth = TableSynthesizer.from_df(frame)
    synth.fit(frame, **TINY)
    assert synth.is_fit and synth.n_training_epochs is None
    assert synth.sample(5)["id"].tolist() == [0, 1, 2, 3, 4]


def test_a_table_of_constant_columns_has_no_model_and_still_samples():
    frame = pd.DataFrame({"a": [7] * 40, "b": ["x"] * 40, "__rows__": [2.5] * 40})
    synth = TableSynthesizer.from_df(frame)
    synth.fit(frame, **TINY)
    out = synth.sample(6, seed=3)
    assert list(out.columns) == ["a", "b", "__rows__"] and len(out) == 6
    assert out["a"].tolist() == [7] * 6 and out["b"].tolist() == ["x"] * 6 and out["__rows__"].tolist() == [2.5] * 6
    assert out.dtypes.tolist() == frame.dtypes.tolist()


# ----------------------------------------------------------------------------- sampling


def test_sample_row_counts(fitted):
    frame = small_frame(500)
    synth = TableSynthesizer.from_df(frame)
    for num_rows in (0, -1):
        with pytest.raises(ValueError, match=r"^num_rows must be greater than 0\. Please specify a number of rows to sample\.$"):
            synth.sample(num_rows)
    with pytest.raises(ValueError, match="^You must fit the synthesizer before sampling"):
        synth.sample(10)
    synth.fit(frame.iloc[:200], **TINY)
    assert len(synth.sample()) == 500
    assert len(synth.sample(num_rows=7)) == 7


@pytest.mark.parametrize("call, argument", [
    (lambda s: s.sample(True), "num_rows"),
    (lambda s: s.sample(5, 1.5), "seed"),
    (lambda s: s.sample(5, seed=np.int64(2)), "seed"),
    (lambda s: s._sample_tensors(None), "num_rows"),
    (lambda s: s._sample_tensors(5, seed="1"), "seed"),
])
def test_sample_argument_types(fitted, call, argument):
    synth, _ = fitted
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call(synth)


def test_sample_keywords_go_to_the_data_interface(fitted):
    synth, frame = fitted
    sample = synth.sample(9, spark=object())
    assert isinstance(sample, pd.DataFrame) and list(sample.columns) == list(frame.columns)
    with pytest.raises(TypeError, match=r"^function\(\) got multiple values for keyword argument 'profileset'$"):
        synth.sample(3, profileset=synth.profileset)
    tensors = synth._sample_tensors(4, 1)
    assert set(frame.columns) <= set(tensors) and all(int(t.shape[0]) == 4 for t in tensors.values())


def test_a_fitted_synthesizer_without_data_interface_fails_its_assertion(fitted):
    synth, _ = fitted
    broken = TableSynthesizer(synth.profileset, synth.encoderset, synth.inverse_encoderset, synth.learnerset)
    broken.is_fit = True
    with pytest.raises(AssertionError, match="^internal error, frameport should not be None$"):
        broken.sample(3)


SEEDED_RUN = """
import hashlib, sys, warnings
import numpy as np, pandas as pd
sys.path.insert(0, {tests!r})
from test_synthesizer import TINY, small_frame
from vantorel3.synthesizer import TableSynthesizer
from vantorel3.utils import set_random_seed
set_random_seed(5)
frame = small_frame()
synth = TableSynthesizer.from_df(frame)
synth.fit(frame, **TINY)
first, second = synth.sample(50, seed=11), synth.sample(50, seed=11)
pd.testing.assert_frame_equal(first, second)
print(hashlib.sha256(pd.util.hash_pandas_object(first).values.tobytes()).hexdigest())
"""


def test_a_seed_repeats_the_sample_in_one_process_and_in_two():
    script = SEEDED_RUN.format(tests=os.path.dirname(__file__))
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", PYTHONWARNINGS="ignore")
    runs = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
            for _ in range(2)]
    for run in runs:
        assert run.returncode == 0, run.stderr[-2000:]
    assert runs[0].stdout.split()[-1] == runs[1].stdout.split()[-1]


# ----------------------------------------------------------------------------- end to end


def every_kind_frame(n=400, seed=3):
    rng = np.random.default_rng(seed)

    def holes(values, fill, share=0.15):
        values = pd.Series(values)
        values[rng.random(n) < share] = fill
        return values

    day = pd.Timestamp("2021-03-01") + pd.to_timedelta(rng.integers(0, 400, n), unit="D")
    return pd.DataFrame({
        "number": holes(rng.normal(10, 3, n), np.nan),
        "nullable_int": holes(rng.integers(0, 100, n), pd.NA).astype("Int64"),
        "flag": rng.random(n) < 0.3,
        "text": holes(rng.choice(["a", "b", "c"], n).astype(object), None),
        "category": pd.Categorical(holes(rng.choice(["low", "mid", "high"], n).astype(object), np.nan)),
        "when": holes(day, pd.NaT),
        "when_zoned": holes(day.tz_localize("Europe/Berlin"), pd.NaT),
        "duration": holes(pd.to_timedelta(rng.integers(1, 3600, n), unit="s"), pd.NaT),
        "id": np.arange(n),
    })


def missing_kinds(series):
    return {type(v).__name__ if v is not None else "None" for v in series[series.isna()]}


@pytest.mark.parametrize("make", [every_kind_frame, lambda: __import__("vantorel_datasets").tables.mixed.load()],
                         ids=["every-kind", "example-table"])
def test_end_to_end_keeps_columns_dtypes_and_missing_kinds(make):
    frame = make()
    synth = TableSynthesizer.from_df(frame).fit(frame, **TINY)
    sample = synth.sample(len(frame), seed=2)
    assert list(sample.columns) == list(frame.columns)
    assert sample.dtypes.tolist() == frame.dtypes.tolist()
    for name in frame.columns:
        if isinstance(frame[name].dtype, pd.CategoricalDtype):
            assert sample[name].cat.categories.equals(frame[name].cat.categories), name
        assert missing_kinds(sample[name]) <= missing_kinds(frame[name]), name
        if frame[name].isna().any():
            assert sample[name].isna().any(), name


def test_text_and_category_columns_keep_their_kind_of_missing_value():
    frame = every_kind_frame()[["number", "text", "category"]]
    sample = TableSynthesizer.from_df(frame).fit(frame, **TINY).sample(len(frame), seed=2)
    for name in ["text", "category"]:
        assert missing_kinds(sample[name]) == missing_kinds(frame[name]), name


# ----------------------------------------------------------------------------- Spark, local road


def test_spark_frame_trains_locally_and_samples_into_the_session(spark):
    frame = small_frame(200)
    sdf = spark.createDataFrame(frame.astype({"count": "int64"}))
    synth = TableSynthesizer.from_df(sdf)
    synth.fit(sdf.select("y", "colour", "count", "x"), **TINY)
    sample = synth.sample(20, seed=4, spark=spark)
    assert sample.columns == ["x", "y", "colour", "count"] and sample.count() == 20
    with pytest.raises(ValueError):
        synth.sample(5)
    synth.fit(frame, **TINY)  # the latest fit decides the kind of frame sampled
    assert isinstance(synth.sample(5), pd.DataFrame)


def test_spark_frame_on_several_workers_gets_a_batch_they_split_or_is_refused(spark, monkeypatch):
    sdf = spark.createDataFrame(small_frame(30).astype({"count": "int64"}))
    synth = TableSynthesizer.from_df(sdf)
    calls = []
    monkeypatch.setattr(synth.learnerset, "fit_spark", lambda **kwargs: calls.append(kwargs))
    with pytest.warns(UserWarning, match=r"Setting batch_size to 30 \(15 per worker\)\.$"):
        synth.fit(sdf, batch_size=32, epochs=1, steps_per_epoch=1, num_workers=2, verbose=0)
    assert [(c["batch_size"], c["num_workers"]) for c in calls] == [(30, 2)] and synth._batch_size == 30

    with pytest.raises(ValueError) as refused:
        synth.fit(sdf.limit(15), batch_size=16, epochs=1, steps_per_epoch=1, num_workers=2, verbose=0)
    assert str(refused.value) == ("The table has 15 rows, too few for 2 workers, which need at least 8 rows each "
                                  "(16 in all); train with fewer workers")
    assert len(calls) == 1 and synth._batch_size == 30


# ----------------------------------------------------------------------------- repeated sampling


def live_tensors_and_dicts():
    gc.collect()
    objects = gc.get_objects()
    return sum(isinstance(o, tf.Tensor) for o in objects), sum(type(o) is dict for o in objects)


def test_repeated_sampling_keeps_nothing_once_the_frames_are_dropped(fitted):
    # An eager tensor never releases the attributes set on it: logits kept on a head's probabilities,
    # or the bookkeeping of a variable made for each sample, outlived every call.
    synth, _ = fitted
    for seed in (None, 7):  # warm-up
        synth.sample(50, seed=seed)
    tensors, dicts = live_tensors_and_dicts()
    calls = 8
    for i in range(calls):
        synth.sample(50, seed=7 if i % 2 else None)
    now_tensors, now_dicts = live_tensors_and_dicts()
    assert now_tensors == tensors
    assert now_dicts - dicts < calls // 2
