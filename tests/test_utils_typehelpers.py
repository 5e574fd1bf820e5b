import collections
import subprocess
import sys
import typing

import pytest

from vantorel3.utils import assert_dict_is_config_for_class, get_registry
from vantorel3.utils import typehelpers


def test_module_names():
    assert isinstance(typehelpers.C, typing.TypeVar) and typehelpers.C.__name__ == "C"


def test_registry_without_subclasses():
    class Base:
        pass

    assert get_registry(Base) == {"Base": Base}


def test_registry_walks_the_tree():
    class Base:
        pass

    class A(Base):
        pass

    class B(Base):
        pass

    class AA(A):
        pass

    class Both(A, B):
        pass

    registry = get_registry(cls=Base)
    assert registry == {"Base": Base, "A": A, "B": B, "AA": AA, "Both": Both}
    assert type(registry) is dict


def test_registry_base_wins_name_clash():
    class Base:
        pass

    base = Base

    class Base(base):  # noqa: F811 - a subclass that shares the base's name
        pass

    registry = get_registry(base)
    assert registry["Base"] is base


def test_registry_sees_classes_defined_later():
    class Base:
        pass

    first = get_registry(Base)

    class Late(Base):
        pass

    assert "Late" not in first
    assert get_registry(Base)["Late"] is Late


def test_registry_of_non_class():
    with pytest.raises(AttributeError):
        get_registry(3)


class AffineMeta:
    pass


class DatetimeMeta:
    pass


def test_config_check_passes_and_fails():
    assert assert_dict_is_config_for_class({"__class__": "AffineMeta"}, AffineMeta) is None
    assert assert_dict_is_config_for_class(d={"__class__": "AffineMeta"}, cls=AffineMeta) is None
    with pytest.raises(AssertionError) as info:
        assert_dict_is_config_for_class({"__class__": "AffineMeta"}, DatetimeMeta)
    assert info.value.args == (
        "The supplied dictionary is a config for the AffineMeta class, not this class which is a "
        "DatetimeMeta. Please supply a config for the correct class in order to instantiate it using from_dict.",
    )


def test_config_check_missing_tag_and_wrong_type():
    with pytest.raises(KeyError) as info:
        assert_dict_is_config_for_class({}, AffineMeta)
    assert info.value.args == ("__class__",)
    with pytest.raises(AssertionError, match="config for the 3 class"):
        assert_dict_is_config_for_class({"__class__": 3}, AffineMeta)
    for bad, name in [
        (collections.OrderedDict(__class__="AffineMeta"), "collections.OrderedDict"),
        (None, "NoneType"),
        ([("__class__", "AffineMeta")], "list"),
    ]:
        with pytest.raises(TypeError) as info:
            assert_dict_is_config_for_class(bad, AffineMeta)
        assert str(info.value) == f"Argument 'd' has incorrect type (expected dict, got {name})"


def test_config_check_under_python_O():
    code = """
import collections
from vantorel3.utils import assert_dict_is_config_for_class as check
class A: pass
assert check({}, A) is None
assert check({"__class__": "B"}, A) is None
try:
    check(collections.OrderedDict(), A)
except TypeError as e:
    print("type error", e)
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "type error Argument 'd' has incorrect type (expected dict, got collections.OrderedDict)" in out.stdout
