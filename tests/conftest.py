import os
import sys

import pytest

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run."""
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    session = (
        SparkSession.builder.master("local[2]")
        .appName("vantorel3-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    yield session
    session.stop()


@pytest.fixture
def draws(monkeypatch):
    """Replaces the package's seed function by a counter: seeds 1, 2, 3, ... in call order."""
    import vantorel3.utils

    calls = []

    def counting_seed():
        calls.append(len(calls) + 1)
        return calls[-1]

    monkeypatch.setattr(vantorel3.utils, "get_random_seed", counting_seed)
    return calls


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "tf_cluster: starts a TensorFlow cluster, whose servers bind ports that the tasks reserved; "
        "the test command runs these tests after the others, alone",
    )


def pytest_collection_modifyitems(config, items):
    """Tests of the shared Spark session run on one worker, so that one session serves them all."""
    for item in items:
        if "spark" in item.fixturenames:
            item.add_marker(pytest.mark.xdist_group("spark"))
