import math
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from pydantic import ValidationError

from vantorel3 import ColumnType, Nature
from vantorel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    Meta,
    MissingValueMeta,
)

REQUIRED = "{} is a required property, but has not been set yet."


def gap(name="x_missing_values", codes=(1,), values=(math.nan,), freqs=(1.0,), proportion=0.25):
    return MissingValueMeta(
        name=name,
        missing_value_indices=list(codes),
        possible_missing_values=list(values),
        frequencies=list(freqs),
        proportion_missing=proportion,
    )


def part(name, cats):
    if len(cats) == 1:
        return ConstantMeta(name=name, observed_dtype=ColumnType.LONG, categories=list(cats))
    return CategoricalMeta(
        name=name, observed_dtype=ColumnType.LONG, categories=list(cats), frequencies=[1 / len(cats)] * len(cats)
    )


def datetime_meta(hour=(0, 23), dow=(0, 6), day=(1, 31), month=(1, 12), year=(2020, 2021), **kw):
    return DatetimeMeta(
        name="ts",
        observed_dtype=ColumnType.DATETIME,
        unix_meta=AffineMeta(name="ts", observed_dtype=ColumnType.DOUBLE, quantiles=[0.0, 1.0]),
        hour_meta=None if hour is None else part("ts_hour", hour),
        dow_meta=part("ts_dow", dow),
        day_meta=part("ts_day", day),
        month_meta=part("ts_month", month),
        year_meta=part("ts_year", year),
        **kw,
    )


def every_kind():
    return [
        gap(values=[math.nan, None, pd.NA, pd.NaT], codes=[1, 2, 3, 4], freqs=[0.25] * 4),
        AffineMeta(name="f", observed_dtype="float64", quantiles=[1, 2], gapprofile=gap()),
        AffineMeta(name="i", observed_dtype=ColumnType.LONG, quantiles=[0.0], intervals=[1], min_value=3),
        CategoricalMeta(name="c", observed_dtype="string", categories=["a", "b", None], frequencies=[0.5, 0.25, 0.25]),
        BooleanMeta(name="b", observed_dtype="bool", categories=[True, False], frequencies=[0.75, 0.25], gapprofile=gap()),
        ConstantMeta(name="k", observed_dtype="int32", categories=[7]),
        datetime_meta(gapprofile=gap(name="ts_missing_values")),
        datetime_meta(hour=None),
    ]


# ------------------------------------------------------------------ the base


def test_base_is_abstract_and_lists_its_kinds():
    with pytest.raises(TypeError):
        Meta(name="a")
    with pytest.raises(NotImplementedError):
        Meta.from_dict({"__class__": "Meta"})
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        Meta.from_dict(None)
    assert Meta.get_subclasses() == (
        MissingValueMeta, AffineMeta, CategoricalMeta, BooleanMeta, ConstantMeta, DatetimeMeta
    )


def test_name_observed_dtype_and_alias_assignment():
    assert AffineMeta(name="x").name == "x"
    with pytest.raises(ValidationError):
        AffineMeta(name="")
    m = AffineMeta(name="x", observed_dtype_=ColumnType.LONG)  # storage name is no keyword
    with pytest.raises(ValueError, match=REQUIRED.format("observed_dtype")):
        m.observed_dtype
    with pytest.raises(ValueError, match=REQUIRED.format("observed_dtype")):
        m.get_config()
    m.observed_dtype = ColumnType.LONG
    assert m.observed_dtype is ColumnType.LONG and m.observed_dtype_ is ColumnType.LONG
    m.set_observed_dtype("float32")
    assert m.observed_dtype is ColumnType.FLOAT
    with pytest.raises(ValueError):
        m.no_such_field = 1


def test_type_nature_str_and_schema():
    k = ConstantMeta(name="country", observed_dtype="string", categories=["x"])
    assert str(k) == "country: ConstantMeta"
    assert k.type == "ConstantMeta" and k.nature is Nature.CATEGORICAL
    config = k.get_config()
    assert list(config) == ["__class__", "name", "observed_dtype", "gapprofile", "categories"]
    assert config["observed_dtype"] is ColumnType.STRING and config["gapprofile"] is None
    for cls in (Meta, *Meta.get_subclasses()):
        schema = cls.schema()
        assert schema["properties"]["nature"]["description"] == (
            "Label referring to interpretation of column as categorical or continuous"
        )
    assert AffineMeta.schema()["properties"]["type"]["enum"] == ["AffineMeta"]
    with pytest.raises(TypeError):
        AffineMeta.schema(True)


@pytest.mark.parametrize("meta", every_kind(), ids=lambda m: type(m).__name__ + ":" + m.name)
def test_config_round_trip(meta):
    config = meta.get_config()
    assert "nature" not in config and "type" not in config
    back = type(meta).from_dict(config)
    assert type(back) is type(meta)
    assert back == meta
    assert back.get_config().keys() == config.keys()
    assert pickle.loads(pickle.dumps(meta)) == meta


@pytest.mark.parametrize("meta", every_kind()[1:], ids=lambda m: type(m).__name__ + ":" + m.name)
def test_from_dict_refusals(meta):
    config = meta.get_config()
    other = "BooleanMeta" if type(meta) is not BooleanMeta else "CategoricalMeta"
    with pytest.raises(AssertionError, match="The supplied dictionary is a config for the " + other):
        type(meta).from_dict({**config, "__class__": other})
    without = dict(config)
    del without["gapprofile"]
    with pytest.raises(KeyError, match="gapprofile"):
        type(meta).from_dict(without)
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type \\(expected dict, got list\\)"):
        type(meta).from_dict([])


# ------------------------------------------------------------ missing values


def test_missing_value_meta_basics():
    m = gap()
    assert m.categories == [1] and m.num_categories == 1
    assert m.observed_dtype is ColumnType.BOOLEAN and m.gapprofile is None
    values = [math.nan, None, pd.NA, pd.NaT]
    m = gap(values=values, codes=[1, 2, 3, 4], freqs=[0.25] * 4)
    back = MissingValueMeta.from_dict(m.get_config())
    assert all(a is b for a, b in zip(back.possible_missing_values, values))
    with pytest.raises(ValidationError):
        MissingValueMeta(**{**m.get_config(), "observed_dtype": ColumnType.LONG})
    with pytest.raises(ValidationError):
        gap().gapprofile = gap()
    with pytest.raises(AssertionError):
        MissingValueMeta.from_dict({**m.get_config(), "__class__": "AffineMeta"})


@pytest.mark.parametrize(
    "codes, freqs, proportion, message",
    [
        ([1] * 10, None, 0.5, "Missing value indices must be unique."),
        ([], [], 0.5, "at least 1 item"),
        (range(1, 11), [0.1] * 10, 0.5, None),
        ([1, 2, 3], [0.33333334] * 3, 0.5, None),
        ([1], [1.00000002], 0.5, None),
        ([1], [1.00000004], 0.5, "The frequencies must sum to one, got 1.00000004."),
        ([1, 2], [0.5, 0.5000001], 0.5, "The frequencies must sum to one, got 1.0000000999999998."),
        ([1, 2], [0.5, math.nan], 0.5, "got nan."),
        ([1, 2], [1.5, -0.5], 0.5, None),
        ([1, 2], [1.0], 0.5, "The number of frequencies must be equal to the number of missing values."),
        ([1, 2], [0.5], 0.5, "got 0.5"),
        ([1], [1.0], 0.0, None),
        ([1], [1.0], 1.0, None),
        ([1], [1.0], -0.01, "greater than or equal to 0"),
        ([1], [1.0], 1.01, "less than or equal to 1"),
    ],
)
def test_missing_value_checks(codes, freqs, proportion, message):
    codes = list(codes)
    freqs = freqs if freqs is not None else [1 / len(codes)] * len(codes)
    build = lambda: gap(codes=codes, values=[math.nan], freqs=freqs, proportion=proportion)  # noqa: E731
    if message is None:
        build()
        return
    with pytest.raises(ValidationError) as info:
        build()
    assert message in str(info.value)
    if message.startswith("got 0.5"):
        assert "number of frequencies" not in str(info.value)


def test_refused_assignment_keeps_the_record():
    m = gap()
    with pytest.raises(ValidationError, match="number of frequencies"):
        m.frequencies = [0.25, 0.75]
    assert m.frequencies == [1.0]


# ------------------------------------------------------------------ affine


def test_affine_meta():
    m = AffineMeta(name="x")
    assert (m.observed_dtype_, m.quantiles_, m.min_value, m.intervals, m.gapprofile) == (None,) * 5
    with pytest.raises(ValueError, match=REQUIRED.format("quantiles")):
        m.quantiles
    m = AffineMeta(name="x", observed_dtype="int64", quantiles=[3, 1, 2], intervals=[1], min_value=0)
    assert m.quantiles == [3.0, 1.0, 2.0] and all(type(q) is float for q in m.quantiles)
    with pytest.raises(ValidationError):
        m.set_quantiles([])
    with pytest.raises(TypeError, match="Argument 'quantiles' has incorrect type \\(expected list, got tuple\\)"):
        m.set_quantiles((1.0, 2.0))
    assert m.quantiles == [3.0, 1.0, 2.0]
    m.set_quantiles([5.0])
    with pytest.raises(ValidationError):
        AffineMeta(name="x", intervals=[])
    with pytest.raises(ValidationError):
        AffineMeta(name="x", nature=Nature.CATEGORICAL)
    m.quantiles = None
    with pytest.raises(ValueError, match=REQUIRED.format("quantiles")):
        m.get_config()


def test_nested_missing_value_config_is_validated():
    config = AffineMeta(name="x", observed_dtype="float64", quantiles=[1.0], gapprofile=gap()).get_config()
    config["gapprofile"]["frequencies"] = [0.5]
    with pytest.raises(ValidationError, match="The frequencies must sum to one, got 0.5."):
        AffineMeta.from_dict(config)


# ----------------------------------------------------- categorical, boolean


def cat(cats, freqs, cls=CategoricalMeta):
    return cls(name="c", observed_dtype="string", categories=cats, frequencies=freqs)


SUM = "frequencies used to create {} 'c' do not sum to 1"
LEN = "len of frequencies and categories used to create CategoricalMeta 'c' are not equal"


@pytest.mark.parametrize(
    "cats, freqs, message",
    [
        ([1, 2], [0.5, 0.49999999], None),
        ([1, 2], [0.5, 0.4999], SUM.format("CategoricalMeta")),
        (list(range(10)), [0.1] * 10, None),
        ([1, 2], [1.5, -0.5], None),
        (["a", "a"], [0.5, 0.5], None),
        ([1, 2, 3], [0.5, 0.5], LEN),
        ([1, 2, 3], [0.5, 0.4], SUM.format("CategoricalMeta")),
        ([1], [0.5, 0.5], "at least 2 items"),
        ([1, 2, 3], None, None),
        (None, [0.5, 0.5], None),
    ],
)
def test_categorical_checks(cats, freqs, message):
    if message is None:
        cat(cats, freqs)
        return
    with pytest.raises(ValidationError) as info:
        cat(cats, freqs)
    assert message in str(info.value)
    assert str(info.value).count("CategoricalMeta 'c'") <= 1
    if "items" in message:
        assert "CategoricalMeta 'c'" not in str(info.value)


def test_categorical_keeps_values_and_lifecycle():
    cats = [1, "1", None, math.nan]
    m = cat(cats, [0.25] * 4)
    assert m.categories == cats and m.get_config()["categories"] is m.categories
    assert m.categories[3] is cats[3]
    m = cat([1, 2, 3], None)
    assert m.num_categories == 3
    with pytest.raises(ValueError, match=REQUIRED.format("frequencies")):
        m.get_config()
    m = cat([1, 2], [0.5, 0.5])
    with pytest.raises(ValidationError, match="are not equal"):
        m.set_frequencies([0.2, 0.3, 0.5])
    assert m.frequencies == [0.5, 0.5]
    m.set_frequencies(None)
    m.categories = [1, 2, 3]
    m.frequencies = [0.2, 0.3, 0.5]
    m.set_categories(None)
    with pytest.raises(ValueError, match=REQUIRED.format("categories")):
        m.num_categories


@pytest.mark.parametrize(
    "cats, freqs, message",
    [
        ([True, False], [0.75, 0.25], None),
        ([False, True], [1.0, 0.0], None),
        (["x", "x"], [0.5, 0.5], None),
        ([True, False, True], [0.5, 0.5], "at most 2 items"),
        ([True, False], [0.2, 0.3, 0.5], "at most 2 items"),
        ([True], [0.5, 0.5], "at least 2 items"),
        ([True, False], [0.5, 0.4], SUM.format("BooleanMeta")),
    ],
)
def test_boolean_checks(cats, freqs, message):
    if message is None:
        m = cat(cats, freqs, BooleanMeta)
        assert m.categories == cats and m.frequencies == freqs
        return
    with pytest.raises(ValidationError, match=message):
        cat(cats, freqs, BooleanMeta)


def test_boolean_setters_take_lists_only():
    m = cat([True, False], [0.5, 0.5], BooleanMeta)
    with pytest.raises(TypeError, match="Argument 'categories' has incorrect type"):
        m.set_categories((False, True))
    assert m.categories == [True, False]
    m.categories = (False, True)
    assert m.categories == [False, True]
    with pytest.raises(TypeError, match="Argument 'frequencies' has incorrect type"):
        m.set_frequencies(None)
    m.frequencies = None
    with pytest.raises(ValueError, match=REQUIRED.format("frequencies")):
        m.get_config()
    assert not hasattr(m, "num_categories")
    assert not isinstance(m, CategoricalMeta)


# ------------------------------------------------------------------ constant


def test_constant_meta():
    for value in (None, 1, "a", math.nan):
        assert ConstantMeta(name="k", categories=[value]).categories[0] is value
    for bad in ([], [1, 2]):
        with pytest.raises(ValidationError):
            ConstantMeta(name="k", categories=bad)
    m = ConstantMeta(name="k")
    with pytest.raises(ValueError, match=REQUIRED.format("categories")):
        m.categories
    m = ConstantMeta(name="k", observed_dtype="string", categories=["a"])
    with pytest.raises(TypeError, match="Argument 'categories'"):
        m.set_categories(("b",))
    with pytest.raises(ValidationError):
        m.set_categories(["b", "c"])
    assert m.categories == ["a"]
    with pytest.raises(ValidationError):
        ConstantMeta(name="k", nature=Nature.CONTINUOUS)


# ------------------------------------------------------------------ datetime


def test_datetime_meta_parts_and_lifecycle():
    m = DatetimeMeta(name="d", observed_dtype=ColumnType.DATE)
    assert m.hour_meta is None
    for prop in ("unix_meta", "dow_meta", "day_meta", "month_meta", "year_meta"):
        with pytest.raises(ValueError, match=REQUIRED.format(prop)):
            getattr(m, prop)
    with pytest.raises(ValueError, match=REQUIRED.format("unix_meta")):
        m.get_config()
    date = datetime_meta(hour=None, year=(2021,))
    config = date.get_config()
    assert config["hour_meta"] is None
    back = DatetimeMeta.from_dict(config)
    assert back.hour_meta is None and type(back.year_meta) is ConstantMeta and type(back.dow_meta) is CategoricalMeta
    del config["hour_meta"]
    with pytest.raises(KeyError, match="hour_meta"):
        DatetimeMeta.from_dict(config)
    config = date.get_config()
    config["unix_meta"] = None
    with pytest.raises(ValueError, match=REQUIRED.format("unix_meta")):
        DatetimeMeta.from_dict(config).unix_meta
    constant = ConstantMeta(name="p", observed_dtype="int64", categories=[3])
    m = DatetimeMeta(name="d", dow_meta=constant)
    assert type(m.dow_meta) is ConstantMeta and m.dow_meta == constant
    with pytest.raises(ValidationError):
        DatetimeMeta(name="d", nature=Nature.CATEGORICAL)
    with pytest.raises(AssertionError):
        DatetimeMeta.from_dict({**date.get_config(), "__class__": "CategoricalMeta"})


HOUR = "Categories used to create hour_meta of datetime meta not within allowed range of 0-23: "
DOW = "Categories used to create dow_meta not within allowed range of 0-7: "
DAY = "Categories used to create day_meta not within allowed range of 1-31: "
MONTH = "Categories used to create month_meta not within allowed range of 1-12: "


@pytest.mark.parametrize(
    "parts, message",
    [
        (dict(hour=(0, 23)), None),
        (dict(hour=(0, 24)), HOUR + "{0, 24}"),
        (dict(hour=(25,)), HOUR + "{25}"),
        (dict(dow=tuple(range(7))), None),
        (dict(dow=tuple(range(1, 8))), None),
        (dict(dow=(1, 8)), DOW),
        (dict(day=(0, 5)), DAY),
        (dict(day=(31,)), None),
        (dict(month=(0, 5)), MONTH),
        (dict(month=(1, 13)), MONTH),
        (dict(year=(-5, 10**9)), None),
        (dict(hour=(5.0, 6)), None),
        (dict(hour=("5", 6)), HOUR),
        (dict(hour=(0, 99), month=(13, 1)), HOUR),
    ],
)
def test_datetime_range_check(parts, message):
    if message is None:
        datetime_meta(**parts)
        return
    with pytest.raises(ValidationError) as info:
        datetime_meta(**parts)
    assert message in str(info.value)
    if "month" in parts and message == HOUR:
        assert MONTH not in str(info.value)


def test_datetime_range_check_on_assignment():
    m = datetime_meta()
    before = m.dow_meta
    with pytest.raises(ValidationError, match=DOW):
        m.set_dow_meta(part("x", (0, 9)))
    assert m.dow_meta == before
    m.hour_meta = CategoricalMeta(name="h", categories=[1, 2])  # unset frequencies still pass the range check
    with pytest.raises(ValidationError):
        m.hour_meta = CategoricalMeta(name="h", categories=[1, 200])


# ------------------------------------------------------ interpreter settings


def run_python(code, *flags):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=300
    )


def test_assertion_checks_follow_the_optimisation_flag():
    code = """
        from vantorel3.meta import *
        from pydantic import ValidationError
        c = CategoricalMeta(name="c", categories=[1, 2, 3], frequencies=[0.25, 0.25])
        b = BooleanMeta(name="b", categories=[1, 2], frequencies=[0.25, 0.25])
        d = DatetimeMeta(name="d", hour_meta=ConstantMeta(name="h", categories=[99]))
        a = AffineMeta.from_dict({"__class__": "ConstantMeta", "name": "a", "observed_dtype": None,
                                  "quantiles": None, "gapprofile": None, "intervals": None, "min_value": None})
        try:
            MissingValueMeta(name="m", missing_value_indices=[1], possible_missing_values=[None],
                             frequencies=[0.5], proportion_missing=0.1)
        except ValidationError:
            print("missing-value checks stay on")
    """
    result = run_python(code, "-O")
    assert result.returncode == 0, result.stderr
    assert "missing-value checks stay on" in result.stdout
    assert run_python(code).returncode != 0


@pytest.mark.parametrize("first", ["meta", "gapprofile"])
def test_meta_and_missing_value_meta_load_in_either_order(first):
    code = f"""
        import importlib, importlib.util, sys, types, pathlib
        # Bare packages, so that only the two modules decide the order.
        top = pathlib.Path(importlib.util.find_spec("vantorel3").submodule_search_locations[0])
        for name, path in [("vantorel3", top), ("vantorel3.meta", top / "meta"),
                           ("vantorel3.meta.metas", top / "meta" / "metas")]:
            pkg = types.ModuleType(name)
            pkg.__path__ = [str(path)]
            sys.modules[name] = pkg
        assert "vantorel3.meta.meta" not in sys.modules
        order = ["vantorel3.meta.meta", "vantorel3.meta.metas.gapprofile"]
        if "{first}" == "gapprofile":
            order.reverse()
        for name in order:
            importlib.import_module(name)
        Meta = sys.modules["vantorel3.meta.meta"].Meta
        MissingValueMeta = sys.modules["vantorel3.meta.metas.gapprofile"].MissingValueMeta
        assert sys.modules["vantorel3.meta.meta"].MissingValueMeta is MissingValueMeta
        assert Meta.__fields__["gapprofile"].type_ is MissingValueMeta
        print("ok")
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("ok")
