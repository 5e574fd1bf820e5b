"""Column natures and internal column types."""
import pickle

import pytest
import tensorflow as tf

import vantorel3
from vantorel3.fieldkind import ColumnType, fieldkind_to_tf_type_map
from vantorel3.nature import Nature


def test_column_type_members_are_strings_in_order():
    assert [m.name for m in ColumnType] == ["BOOLEAN", "DATETIME", "DATE", "FLOAT", "DOUBLE", "INTEGER", "LONG", "STRING"]
    assert ColumnType.FLOAT == "float32" and isinstance(ColumnType.FLOAT, str)
    assert ColumnType("float32") is ColumnType.FLOAT
    assert ColumnType("datetime") is ColumnType.DATETIME and ColumnType("date") is ColumnType.DATE
    assert ColumnType.__doc__ == "Class to define the internal dtypes that can be handled."
    with pytest.raises(ValueError):
        ColumnType("float16")


def test_nature_members_are_not_strings():
    assert list(Nature) == [Nature.CONTINUOUS, Nature.CATEGORICAL]
    assert Nature.CONTINUOUS != "continuous"
    assert Nature("continuous") is Nature.CONTINUOUS and Nature.CATEGORICAL.value == "categorical"
    assert Nature.__doc__ == "Class to define how a column should be modelled"


def test_tensor_type_table():
    assert list(fieldkind_to_tf_type_map) == list(ColumnType)
    assert list(fieldkind_to_tf_type_map.values()) == [
        tf.bool, tf.float64, tf.int64, tf.float32, tf.float64, tf.int32, tf.int64, tf.string
    ]


@pytest.mark.parametrize("member", [ColumnType.LONG, Nature.CATEGORICAL])
def test_members_pickle_to_themselves(member):
    assert pickle.loads(pickle.dumps(member)) is member


def test_modules_are_native_extensions():
    for module in (vantorel3.nature, vantorel3.fieldkind):
        assert module.__file__.endswith(".so")
    assert (ColumnType.__module__, Nature.__module__) == ("vantorel3.fieldkind", "vantorel3.nature")
