import logging
import warnings

import pytest

from vantorel3.utils import apply_third_party_warnings_env_var
from vantorel3.utils import noticehelpers

VAR = "VANTOREL_THIRD_PARTY_WARNINGS"


@pytest.fixture
def env(monkeypatch):
    # Whatever the call does to the environment and the filter list is undone
    # after the test.
    monkeypatch.setenv("TF_CPP_MIN_LOG_LEVEL", "1")
    with warnings.catch_warnings():
        warnings.resetwarnings()
        yield monkeypatch


def test_module_names():
    assert noticehelpers.os.__name__ == "os" and noticehelpers.warnings is warnings


@pytest.mark.parametrize("value", ["on", "On", "ON"])
def test_on_changes_nothing(env, value):
    env.setenv(VAR, value)
    env.delenv("TF_CPP_MIN_LOG_LEVEL")
    before = list(warnings.filters)
    assert apply_third_party_warnings_env_var() is None
    assert warnings.filters == before
    import os

    assert "TF_CPP_MIN_LOG_LEVEL" not in os.environ


@pytest.mark.parametrize("value", [None, "off", "", "yes", "1", "true", "on "])
def test_anything_else_silences(env, value):
    import os

    if value is None:
        env.delenv(VAR, raising=False)
    else:
        env.setenv(VAR, value)
    warnings.simplefilter("default")  # a filter that was there before
    assert apply_third_party_warnings_env_var() is None
    assert os.environ["TF_CPP_MIN_LOG_LEVEL"] == "3"

    first = warnings.filters[0]
    assert first[0] == "ignore" and first[2] is FutureWarning and first[3] is None
    tail = [(f[0], f[3].pattern if f[3] else None) for f in warnings.filters[-2:]]
    assert tail == [("ignore", "tensorflow"), ("ignore", "keras")]

    import tensorflow as tf
    from absl import logging as absl_logging

    assert tf.get_logger().level == logging.ERROR
    assert absl_logging.get_verbosity() == absl_logging.ERROR


def test_silenced_warnings_are_not_shown(env):
    env.delenv(VAR, raising=False)
    apply_third_party_warnings_env_var()
    with warnings.catch_warnings(record=True) as caught:
        warnings.warn("later", FutureWarning)
        warnings.warn_explicit("tf noise", UserWarning, "x.py", 1, module="tensorflow")
        warnings.warn_explicit("keras noise", UserWarning, "x.py", 1, module="keras")
        warnings.warn_explicit("ours", UserWarning, "x.py", 1, module="vantorel3")
    assert [str(w.message) for w in caught] == ["ours"]
