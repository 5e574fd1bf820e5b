"""The abstract data interface: contract, missing-value codes, quantile
post-processing, signature and dataset, column names, and the factory."""
import math

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantorel3.frameport import (
    DataInterface,
    DataInterfaceFactory,
    PandasDataInterface,
    SparkDataInterface,
    _replace_spaces,
    pass_through,
)
from vantorel3.frameport import frameportmaker

ABSTRACT = [
    "_get_missing_values_column_map", "raw_dataframe", "columns", "num_rows", "expand_datetime",
    "get_column_dtype", "get_quantiles", "_get_quantiles", "get_categories", "get_frequencies",
    "get_unique_diff", "get_missing_value_frequencies", "get_nunique", "get_min_value",
    "get_missing_value_count", "get_unique_missing_values", "_generate_data", "_schema",
    "_schema_raw", "from_tensors",
]


class Gap:
    def __init__(self, name, possible_missing_values):
        self.name = name
        self.possible_missing_values = possible_missing_values


class Meta:
    def __init__(self, name, gapprofile=None):
        self.name = name
        self.gapprofile = gapprofile


def make_stub(columns, categories=None, skip=None):
    """A table implementation of the contract over a fixed set of columns."""
    categories = categories or {}
    calls = []

    ns = {
        "_type_map_tf": {"f": tf.float64, "i": tf.int64, "s": tf.string},
        "_missing_values_type_map": {"f": [float("nan")], "i": [], "s": [None]},
        "_missing_value_type_replacement": {"f": 0.0, "i": 0, "s": ""},
        "_get_missing_values_column_map": lambda self: {
            c: list(self._missing_values_type_map[t]) for c, t in columns.items()
        },
        "raw_dataframe": property(lambda self: None),
        "columns": property(lambda self: list(columns)),
        "num_rows": property(lambda self: 10),
        "_schema": property(lambda self: dict(columns)),
        "_schema_raw": property(lambda self: dict(columns)),
        "get_categories": lambda self, col: categories.get(col, []),
        "calls": calls,
    }

    def _get_quantiles(self, col, num_quantiles, possible_missing_values):
        calls.append((col, num_quantiles, possible_missing_values))
        return [float(i) for i in range(num_quantiles)]

    ns["_get_quantiles"] = _get_quantiles
    for name in ABSTRACT:
        if name not in ns and name != skip:
            ns[name] = lambda self, *a, **k: None
    if skip in ns:
        del ns[skip]
    return type("Stub", (DataInterface,), ns)


# ------------------------------------------------------------------ contract


def test_abstract_class_and_incomplete_subclass_refused():
    with pytest.raises(TypeError, match="abstract"):
        DataInterface()
    with pytest.raises(TypeError, match="abstract"):
        make_stub({"a": "f"}, skip="get_frequencies")()
    assert set(DataInterface.__abstractmethods__) == set(ABSTRACT)


def test_complete_subclass_gets_own_lists():
    Stub = make_stub({"a": "f", "b": "f"})
    di = Stub()
    assert list(di.missing_values_column_map) == ["a", "b"]
    di.missing_values_column_map["a"].append(5)
    assert di.missing_values_column_map["b"] == [di.missing_values_column_map["b"][0]]
    assert Stub._missing_values_type_map["f"] != [5] and len(Stub._missing_values_type_map["f"]) == 1


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda: DataInterface.get_frequencies(None, StrSub("a")), "col"),
        (lambda: DataInterface.get_quantiles(None, ["a"], 3), "cols"),
        (lambda: DataInterface.get_quantiles(None, ("a",), True), "num_quantiles"),
        (lambda: DataInterface.expand_datetime(None, 1, None), "col"),
        (lambda: DataInterface.from_tensors(None, [], None), "tensors"),
    ],
)
def test_base_bodies_check_types(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call()


def test_base_bodies_raise_not_implemented():
    for call in (
        lambda: DataInterface.get_frequencies(None, "a"),
        lambda: DataInterface.get_quantiles(None, ("a",), 3),
        lambda: DataInterface.from_tensors(None, {}, None, spark=1),
    ):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert str(info.value) == ""


# -------------------------------------------------------- missing-value codes


def test_missing_value_repr():
    pmv = [float("nan"), None]
    assert DataInterface._get_missing_value_repr(pmv, float("nan")) == 1
    assert DataInterface._get_missing_value_repr(pmv, None) == 2
    assert DataInterface._get_missing_value_repr(pmv, 0.5) == 0
    assert DataInterface._get_missing_value_repr(["x", "x"], "x") == 1
    assert DataInterface._get_missing_value_repr([], None) == 0
    with pytest.raises(TypeError, match="possible_missing_values"):
        DataInterface._get_missing_value_repr((None,), None)


def test_is_and_from_repr():
    assert not any(DataInterface._is_missing_value_repr([], c) for c in (-1, 0, 1, 2))
    assert DataInterface._is_missing_value_repr(["a"], 1)
    marker = object()
    assert DataInterface._get_missing_value_from_repr(["a", marker], 2) is marker
    with pytest.raises(ValueError) as info:
        DataInterface._get_missing_value_from_repr(["a", "b", "c"], 0)
    assert str(info.value) == "repr must be in [1, 2, 3], got\n            0"
    with pytest.raises(ValueError, match=r"^repr must be in \[\]"):
        DataInterface._get_missing_value_from_repr([], 1)
    with pytest.raises(TypeError, match="missing_value_repr"):
        DataInterface._is_missing_value_repr(["a"], True)


def test_impute_missing_values():
    out = DataInterface.impute_missing_values(
        values=["a", "b", "c", "d", "e"], missing_value_reprs=[0, 2, 1, 3, -1], possible_missing_values=["?", ""]
    )
    assert out == ["a", "", "?", "d", "e"]
    assert DataInterface.impute_missing_values([1, 2, 3], [0, 0], []) == [1, 2]
    for bad in ([True, 0], [np.int64(0), 0]):
        with pytest.raises(TypeError, match="missing_value_repr"):
            DataInterface.impute_missing_values([1, 2], bad, [None])
    with pytest.raises(TypeError, match="'values'"):
        DataInterface.impute_missing_values((1,), [0], [])


def test_process_row_and_decode():
    row = DataInterface._process_missing_value_row("x", "x_missing_values", None, [None], 0)
    assert list(row.items()) == [("x", 0), ("x_missing_values", 1)]
    assert DataInterface._process_missing_value_row("x", "xm", 7, [None], 0) == {"x": 7, "xm": 0}
    assert DataInterface.decode_byte_strings(["café".encode(), "x", 3, None]) == ["café", "x", 3, None]
    with pytest.raises(UnicodeDecodeError):
        DataInterface.decode_byte_strings([b"\xff"])


@pytest.mark.parametrize(
    "value, listed, code",
    [
        (None, [pd.NA], 1),  # a null against metas of a pandas frame
        (None, [np.nan], 1),
        (None, [math.nan, None], 2),  # its own kind first
        (math.nan, [None], 1),  # a NaN against metas of a table whose float column held nulls
        (math.nan, [pd.NA], 1),  # a float NaN against a NaN-like marker of another type
        (pd.NA, [5.0, None], 2),  # the first missing marker, not the heavily repeated value
        (None, [5.0], 0),  # no marker listed: kept as it is
    ],
)
def test_a_missing_cell_takes_the_listed_marker_when_its_own_kind_is_not_listed(value, listed, code):
    row = DataInterface._process_missing_value_row("x", "xm", value, listed, -1)
    assert row["xm"] == code
    assert row["x"] == -1 if code else row["x"] is value


# ---------------------------------------------------- quantile post-processing


def test_post_process_nothing_moves():
    di = make_stub({"a": "f"}, categories={"a": list(range(10000))})()
    quantiles = [1.0, 2.0, 3.0]
    assert di._post_process_quantiles("a", quantiles) is quantiles
    empty = []
    assert di._post_process_quantiles("a", empty) is empty
    assert di.calls == []


def test_post_process_threshold_is_strict():
    di = make_stub({"a": "f"}, categories={"a": list(range(10000))})()
    ten = [0.0] * 10 + [float(i) for i in range(1, 91)]
    assert di._post_process_quantiles("a", ten) is ten
    eleven = [0.0] * 11 + [float(i) for i in range(1, 90)]
    di._post_process_quantiles("a", eleven)
    assert di.missing_values_column_map["a"][1:] == [0.0]
    assert di.calls[-1][1] == 100


def test_post_process_cap_moves_least_repeated_first():
    di = make_stub({"a": "f"}, categories={"a": [1, 2, 3, 4]})()
    quantiles = [0.0] * 40 + [5.0] * 12 + [float(i) for i in range(10, 58)]
    out = di._post_process_quantiles("a", quantiles)
    pmv = di.missing_values_column_map["a"]
    assert math.isnan(pmv[0]) and pmv[1:] == [5.0]
    assert len(di.calls) == 1 and di.calls[0][0] == "a" and di.calls[0][1] == 100
    assert isinstance(di.calls[0][2], tuple) and di.calls[0][2][1] == 5.0
    assert out == [float(i) for i in range(100)]


def test_post_process_many_values_and_small_cap():
    di = make_stub({"a": "f"}, categories={"a": list(range(10000))})()
    quantiles = [1.0] * 20 + [2.0] * 20 + [3.0] * 20 + [float(i) for i in range(10, 50)]
    di._post_process_quantiles("a", quantiles)
    assert di.missing_values_column_map["a"][1:] == [1.0, 2.0, 3.0]
    small = make_stub({"a": "f"}, categories={"a": [1]})()
    assert small._post_process_quantiles("a", [0.0] * 100) == [0.0] * 100
    assert small.calls == []


def test_post_process_keeps_the_heaviest_value_when_every_value_is_heavy():
    # Quantiles made of a few heavy values only (an int64 column packed closer than float64 tells
    # apart): moving them all would leave the column no value to map.
    di = make_stub({"a": "f"}, categories={"a": list(range(10000))})()
    di._post_process_quantiles("a", [1.0] * 20 + [2.0] * 50 + [3.0] * 30)
    assert di.missing_values_column_map["a"][1:] == [1.0, 3.0]
    assert di.calls[-1][2][1:] == (1.0, 3.0)


def test_post_process_result_must_be_list():
    Stub = make_stub({"a": "f"}, categories={"a": list(range(100))})
    Stub._get_quantiles = lambda self, col, n, pmv: (1.0,)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        Stub()._post_process_quantiles("a", [0.0] * 40 + [float(i) for i in range(1, 61)])
    with pytest.raises(KeyError):
        Stub()._post_process_quantiles("zz", [0.0])


# --------------------------------------------------------- signature, dataset


def test_signature_order_and_shapes():
    di = make_stub({"a": "f", "b": "i", "s": "s"})()
    metas = {"a": Meta("a", Gap("a_missing_values", [float("nan")])), "b": Meta("b"),
             "s": Meta("s", Gap("s_missing_values", [None]))}
    sig = di._get_tf_signature(profileset=metas, batch_size=32)
    assert list(sig) == ["a", "a_missing_values", "b", "s", "s_missing_values"]
    assert sig["a"] == tf.TensorSpec((32,), tf.float64)
    assert sig["a_missing_values"] == tf.TensorSpec((32,), tf.int32)
    assert sig["b"] == tf.TensorSpec((32,), tf.int64)
    assert sig["s"].dtype == tf.string
    assert all(spec.shape == () for spec in di._get_tf_signature(metas).values())
    for bad in (True, np.int64(3)):
        with pytest.raises(TypeError, match="batch_size"):
            di._get_tf_signature(metas, bad)
    assert di._tf_dtypes == {"a": tf.float64, "b": tf.int64, "s": tf.string}


def test_dataset_needs_every_meta_and_restarts():
    Stub = make_stub({"a": "i"})
    runs = []

    def _generate_data(self, profileset, batch_size):
        runs.append(batch_size)
        yield {"a": np.arange(batch_size)}

    Stub._generate_data = _generate_data
    di = Stub()
    with pytest.raises(KeyError):
        di.get_tf_dataset(profileset={}, batch_size=2)
    with pytest.raises(TypeError, match="batch_size"):
        di.get_tf_dataset({"a": Meta("a")}, True)
    ds = di.get_tf_dataset({"a": Meta("a")}, 2)
    assert runs == []
    assert [b["a"].numpy().tolist() for b in ds] == [[0, 1]]
    assert [b["a"].numpy().tolist() for b in ds] == [[0, 1]]
    assert runs == [2, 2]


# ---------------------------------------------------------------- names


@pytest.mark.parametrize(
    "given, expected",
    [
        ('"Prix (€)"', "Prix_"),
        (" first  name\t", "A_first_name_"),
        ("", "A"),
        ('""', "A"),
        ("_id", "A_id"),
        ("-x", "A-x"),
        ("a__b", "a_b"),
        ("1st", "1st"),
        (".hidden", ".hidden"),
        ("a\\b/c>d-e.f", "a\\b/c>d-e.f"),
        ("naïve col", "na_ve_col"),
        ("x!", "x_"),
        ("'q'", "A_q_"),
        ("a  b", "a_b"),
        ("a\u00a0b", "a_b"),
        ("a\u2003b", "a_b"),
        ("a b", "a_b"),
        ('a"b"', 'a_b'),
    ],
)
def test_replace_spaces(given, expected):
    assert _replace_spaces(given) == expected


def test_replace_spaces_refuses_non_text():
    with pytest.raises(TypeError, match="col_name"):
        _replace_spaces(7)


def test_safe_name_and_assert_columns():
    Stub = make_stub({"a": "f", "a_missing_values": "f", "a_missing_values_1": "f"})
    di = Stub()
    assert di.get_safe_name("a", "missing_values") == "a_missing_values_2"
    assert make_stub({"a": "f"})().get_safe_name("a", "missing_values") == "a_missing_values"
    assert make_stub({"a": "f", "a_mv": "f"})().get_safe_name("a", "mv") == "a_mv_1"
    with pytest.raises(ValueError, match="^Column b is not in the data interface but an extension"):
        di.get_safe_name("b", "zz")
    assert di.assert_column_names_exist(["a", "a"]) is None
    with pytest.raises(KeyError) as info:
        di.assert_column_names_exist(["a", "b"])
    assert info.value.args[0] == "The following column names do not exist in the data interface: {'b'}. "
    with pytest.raises(KeyError) as info:
        di.assert_column_names_exist(["b"], None)
    assert info.value.args[0].endswith(". None")
    with pytest.raises(TypeError, match="optional_text"):
        di.assert_column_names_exist(["a"], 3)


def test_pass_through_identity():
    marker = object()
    assert pass_through(marker) is marker


# --------------------------------------------------------------- factory


class FrameSub(pd.DataFrame):
    pass


def test_factory_pandas_and_refusals():
    df = pd.DataFrame({"a": [1, 2]})
    one = DataInterfaceFactory.get_frameport_from_df(df)
    two = DataInterfaceFactory().get_frameport_from_df(df=df)
    assert type(one) is PandasDataInterface and type(two) is PandasDataInterface and one is not two
    assert isinstance(DataInterfaceFactory.get_frameport_from_df(FrameSub({"a": [1]})), PandasDataInterface)
    for bad, text in (([1], "<class 'list'>"), (None, "<class 'NoneType'>"), (pd.Series([1]), "Series")):
        with pytest.raises(NotImplementedError, match="^DataInterface for dataframe type .*is not supported.$") as info:
            DataInterfaceFactory.get_frameport_from_df(bad)
        assert text in str(info.value)
    with pytest.raises(ValueError, match="df can't be empty"):
        DataInterfaceFactory.get_frameport_from_df(pd.DataFrame())
    assert frameportmaker.DataFrameType.__args__[1] is pd.DataFrame


def test_factory_spark_frame(spark):
    sdf = spark.createDataFrame(pd.DataFrame({"a b": [1, 2]}))
    di = DataInterfaceFactory.get_frameport_from_df(sdf)
    assert isinstance(di, SparkDataInterface)
    assert di.column_name_mapping == {"a_b": "a b"}
