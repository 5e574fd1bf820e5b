import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import vantorel_datasets
from vantorel_datasets import tables

SCHEMA = "DataFrame[x_nans: double, age: double, gender: string, income: double, DOB: date]"


def test_example_table_pandas():
    df = tables.mixed.load()
    assert list(df.columns) == ["x_nans", "age", "gender", "income", "DOB"]
    assert [str(t) for t in df.dtypes] == ["float64", "float64", "object", "float64", "datetime64[ns]"]
    assert 200 <= len(df) <= 1000
    assert df["x_nans"].isna().any() and not df.drop(columns="x_nans").isna().any().any()
    assert set(df["gender"]) <= {"F", "M", "X"}
    # the same table on every load, and each load is the caller's own copy
    again = tables.mixed.load()
    pd.testing.assert_frame_equal(df, again)
    df.loc[0, "age"] = -1.0
    assert tables.mixed.load().loc[0, "age"] != -1.0


def test_example_table_is_fixed_across_processes():
    code = "from vantorel_datasets import tables; df = tables.mixed.load(); print(df.to_csv(index=False))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, check=True)
    assert out.stdout.strip() == tables.mixed.load().to_csv(index=False).strip()


def test_docs_helpers(spark):
    from vantorel3.utils import docs

    session = docs.get_example_spark_session()
    assert session is docs.get_example_spark_session()
    assert session is spark  # an existing session is reused
    sdf, spark_session = docs.get_example_spark_df()
    assert spark_session is session
    assert str(sdf) == SCHEMA
    pdf = docs.get_example_pandas_df()
    assert sdf.count() == len(pdf)
    rows = sdf.orderBy("income").toPandas()
    expected = pdf.sort_values("income").reset_index(drop=True)
    assert np.allclose(rows["income"], expected["income"])
    assert rows["x_nans"].isna().sum() == expected["x_nans"].isna().sum()
    assert list(pd.to_datetime(rows["DOB"])) == list(expected["DOB"])
    assert list(rows["gender"]) == list(expected["gender"])


def test_package_sessions_run_their_workers_with_this_interpreter(spark, monkeypatch):
    from vantorel3.utils import docs, get_local_spark_session

    monkeypatch.delenv("PYSPARK_PYTHON", raising=False)
    monkeypatch.delenv("PYSPARK_DRIVER_PYTHON", raising=False)
    assert docs.get_example_spark_session() is spark
    assert os.environ["PYSPARK_PYTHON"] == os.environ["PYSPARK_DRIVER_PYTHON"] == sys.executable
    monkeypatch.setenv("PYSPARK_PYTHON", "/opt/chosen/python3")
    monkeypatch.delenv("PYSPARK_DRIVER_PYTHON")
    assert get_local_spark_session("local[2]", "SparkExample") is spark
    assert os.environ["PYSPARK_PYTHON"] == "/opt/chosen/python3"
    assert os.environ["PYSPARK_DRIVER_PYTHON"] == sys.executable
    with pytest.raises(TypeError, match="Argument 'master'"):
        get_local_spark_session(2, "x")


def test_docs_module_needs_the_dataset_package():
    code = (
        "import sys\n"
        "sys.modules['vantorel_datasets'] = None\n"
        "try:\n"
        "    import vantorel3.utils.docs\n"
        "except ImportError:\n"
        "    print('import error')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.stdout.strip() == "import error", out.stderr


def test_utils_package_does_not_load_docs():
    # The package loads Spark for its Spark data interface, but never the
    # documentation helpers or the example-dataset package.
    code = "import sys, vantorel3; print('vantorel3.utils.docs' in sys.modules, 'vantorel_datasets' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, check=True)
    assert out.stdout.split() == ["False", "False"]


def test_dataset_package_surface():
    assert vantorel_datasets.tables.mixed is tables.mixed
    assert "mixed" in repr(tables.mixed)
