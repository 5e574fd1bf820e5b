import collections

import pytest

from vantorel3.utils import aggregate_records
from vantorel3.utils import aggregate


def test_module_names():
    assert aggregate.K.__name__ == "K" and aggregate.V.__name__ == "V"


@pytest.mark.parametrize(
    "records, expected",
    [
        ([], {}),
        ([{"a": 1, "b": "x"}], {"a": [1], "b": ["x"]}),
        ([{"a": 1, "b": 2}, {"b": 3, "c": 4}], {"a": [1], "b": [2, 3], "c": [4]}),
        ([{"a": 1, "b": 2}, {"b": 3, "a": 4}], {"a": [1, 4], "b": [2, 3]}),
        ([{"a": None}, {"a": None}], {"a": [None, None]}),
    ],
)
def test_aggregate(records, expected):
    result = aggregate_records(records)
    assert result == expected
    assert list(result) == list(expected)  # key order: first occurrence
    assert type(result) is dict


def test_values_are_the_record_objects_and_result_is_plain():
    nan, obj = float("nan"), object()
    result = aggregate_records(records=[{"a": nan, "b": obj}])
    assert result["a"][0] is nan and result["b"][0] is obj
    with pytest.raises(KeyError):
        result["missing"]


def test_records_other_than_plain_dicts():
    class Row:
        def items(self):
            return iter([("a", 1), ["b", 2]])

    od = collections.OrderedDict([("b", 5), ("a", 6)])
    assert aggregate_records([Row(), od]) == {"a": [1, 6], "b": [2, 5]}


@pytest.mark.parametrize("bad, name", [((), "tuple"), (None, "NoneType"), ({"a": 1}, "dict")])
def test_refuses_non_lists(bad, name):
    with pytest.raises(TypeError) as info:
        aggregate_records(bad)
    assert str(info.value) == f"Argument 'records' has incorrect type (expected list, got {name})"


def test_list_subclass_refused():
    class L(list):
        pass

    with pytest.raises(TypeError, match="expected list"):
        aggregate_records(L([{"a": 1}]))


def test_bad_records():
    with pytest.raises(AttributeError, match="items"):
        aggregate_records([{"a": 1}, None])

    class Bad:
        def __init__(self, entries):
            self.entries = entries

        def items(self):
            return self.entries

    with pytest.raises(ValueError, match="not enough values to unpack"):
        aggregate_records([Bad([("a",)])])
    with pytest.raises(ValueError, match="too many values to unpack"):
        aggregate_records([Bad([("a", 1, 2)])])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        aggregate_records([Bad([3])])


def test_record_changing_size_while_read():
    record = {}

    class Key:
        armed = False

        def __hash__(self):
            if self.armed:  # grows the record while it is being read
                record[len(record)] = None
            return 1

    key = Key()
    record[key] = 1
    record["b"] = 2
    key.armed = True
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        aggregate_records([record])
