"""The native bridge against the real libraries it serves."""
import copy
import gc
import inspect
import os
import pickle
import random
import subprocess
import sys
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Mapping

import cloudpickle
import pydantic
import pytest
import tensorflow as tf

from native import bridgecheck as bc

TESTS_DIR = os.path.dirname(__file__)


def run_python(code, *flags, stdin=None):
    env = dict(os.environ, PYTHONPATH=TESTS_DIR, TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run(
        [sys.executable, *flags, "-c", code], input=stdin, capture_output=True, env=env, check=False
    )
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


# ----------------------------------------------------------------- binding


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {"c": 3}, (1, 2, (), 3, None, {})),
        ((1, 5, 6, 7), {"c": 3, "d": 4, "z": 9}, (1, 5, (6, 7), 3, 4, {"z": 9})),
        ((), {"a": 1, "b": 0, "c": 3}, (1, 0, (), 3, None, {})),
    ],
)
def test_binding_follows_python(args, kwargs, expected):
    assert bc.bind(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: bc.bind(), "bind() missing 1 required positional argument: 'a'"),
        (lambda: bc.bind(1), "bind() missing 1 required keyword-only argument: 'c'"),
        (lambda: bc.bind(1, a=2, c=3), "bind() got multiple values for argument 'a'"),
        (lambda: bc.typed("x", 1, None, 4), "typed() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: bc.typed("x", 1, bogus=1), "typed() got an unexpected keyword argument 'bogus'"),
        (lambda: bc.typed(), "typed() missing 2 required positional arguments: 'text' and 'count'"),
        (lambda: bc.result_list(), "result_list() missing 1 required positional argument: 'value'"),
        (lambda: bc.result_list(1, 2), "result_list() takes 1 positional argument but 2 were given"),
    ],
)
def test_binding_errors_match_the_interpreter(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class MyStr(str):
    pass


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "args, message",
    [
        ((MyStr("a"), 1), "Argument 'text' has incorrect type (expected str, got MyStr)"),
        (("a", True), "Argument 'count' has incorrect type (expected int, got bool)"),
        (("a", None), "Argument 'count' has incorrect type (expected int, got NoneType)"),
        (("a", __import__("numpy").int64(1)), "Argument 'count' has incorrect type (expected int, got numpy.int64)"),
        (("a", 1, ()), "Argument 'items' has incorrect type (expected list, got tuple)"),
    ],
)
def test_exact_type_check(args, message):
    with pytest.raises(TypeError) as info:
        bc.typed(*args)
    assert str(info.value) == message


def test_exact_type_check_accepts_exact_types_and_optional_none():
    assert bc.typed("a", 1) == ("a", 1, None)
    assert bc.typed(text="a", count=2, items=[1]) == ("a", 2, [1])


def test_declared_result_check():
    assert bc.result_list([1]) == [1]
    assert bc.result_list(None) is None
    with pytest.raises(TypeError, match=r"^Expected list, got MyDict$"):
        bc.result_list(MyDict())


def test_assertion_checks_honour_optimisation_flag():
    with pytest.raises(AssertionError, match="value must be true"):
        bc.checked(False)
    code = "from native import bridgecheck as bc; bc.checked(False); print('skipped')"
    assert run_python(code, "-O").strip() == b"skipped"


# -------------------------------------------------------- function object


def test_function_metadata_and_signature():
    assert bc.bind.__name__ == "bind"
    assert bc.bind.__qualname__ == "bind"
    assert bc.bind.__module__ == "native.bridgecheck"
    assert bc.bind.__doc__ == "Returns its bound arguments."
    assert str(inspect.signature(bc.bind)) == "(a, b=2, *args, c, d=None, **kwargs)"
    spec = inspect.getfullargspec(bc.bind)
    assert spec.args == ["a", "b"] and spec.kwonlyargs == ["c", "d"] and spec.defaults == (2,)
    assert not hasattr(bc.bind, "__code__")
    assert str(inspect.signature(bc.typed)) == "(text: str, count: int, items: Optional[list] = None)"


def test_methods_bind_like_python_functions():
    layer = bc.AddConstant(3.0)
    assert inspect.signature(bc.AddConstant.__init__).parameters.keys() == {"self", "constant", "kwargs"}
    assert list(inspect.signature(layer.call).parameters) == ["inputs"]
    assert inspect.getfullargspec(layer.call).args == ["self", "inputs"]
    assert bc.AddConstant.call.__qualname__ == "AddConstant.call"


def test_abstract_method_flag_is_settable():
    fn = bc.bind
    assert getattr(fn, "__isabstractmethod__", False) is False
    assert bc.Base.name.__isabstractmethod__ is True


def test_one_function_type_for_every_module():
    from vantorel3.utils import voidhelpers

    assert type(bc.bind) is type(voidhelpers.isin)


def test_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(bc.bind)) is bc.bind
    assert cloudpickle.loads(cloudpickle.dumps(bc.typed)) is bc.typed


# ----------------------------------------------------------------- classes


def test_classes_carry_module_and_qualname():
    for cls in (bc.AddConstant, bc.Interval, bc.Table, bc.Base, bc.Concrete):
        assert cls.__module__ == "native.bridgecheck"
        assert getattr(bc, cls.__qualname__) is cls


def test_keras_layer_in_functional_model_dataset_and_tf_function():
    layer = bc.AddConstant(2.0, name="add")
    inputs = tf.keras.Input((3,))
    model = tf.keras.Model(inputs, layer(inputs))
    assert model(tf.ones((1, 3))).numpy().tolist() == [[3.0, 3.0, 3.0]]
    mapped = tf.data.Dataset.from_tensor_slices(tf.zeros((2, 3))).map(layer)
    assert [x.tolist() for x in mapped.as_numpy_iterator()] == [[2.0] * 3] * 2
    assert tf.function(lambda t: layer(t))(tf.ones((1, 3))).numpy().tolist() == [[3.0] * 3]
    config = layer.get_config()
    assert config["constant"] == 2.0
    assert bc.AddConstant.from_config(config).constant == 2.0


def test_pydantic_model_validates_on_assignment_through_native_validator():
    record = bc.Interval(low=0.0, high=2.0)
    with pytest.raises(pydantic.ValidationError, match="high must not be below low"):
        record.high = -1.0
    assert record.high == 2.0
    with pytest.raises(pydantic.ValidationError, match="high must not be below low"):
        bc.Interval(low=5.0, high=1.0)


def test_pydantic_root_validator_runs_natively():
    with pytest.raises(pydantic.ValidationError, match="interval wider than 100"):
        bc.Interval(low=0.0, high=500.0)


def test_generic_and_functional_model_subclasses():
    assert bc.Box[int](3).item == 3
    model = bc.Twice(3, name="twice")
    assert isinstance(model, tf.keras.Model)
    assert model(tf.ones((1, 3))).numpy().tolist() == [[2.0, 2.0, 2.0]]
    model.compile(optimizer="sgd", loss="mse")
    model.fit(tf.ones((4, 3)), tf.ones((4, 3)), epochs=1, verbose=0)


def test_native_mapping():
    table = bc.Table({"a": 1, "b": 2})
    assert isinstance(table, Mapping)
    assert dict(table) == {"a": 1, "b": 2} and list(table.items()) == [("a", 1), ("b", 2)]
    with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got int\)"):
        table[1]


def test_abstract_base_and_not_implemented_without_message():
    with pytest.raises(TypeError, match="abstract method"):
        bc.Base()
    concrete = bc.Concrete()
    with pytest.raises(NotImplementedError) as info:
        bc.Base.name(concrete)
    assert info.value.args == ()


def test_memoised_method_returns_stored_object_and_refuses_unhashable():
    first, second = bc.Concrete(), bc.Concrete()
    assert first.square(4) is first.square(4)
    assert first.calls == 1
    assert second.square(4) == [16] and second.calls == 1  # keyed by instance
    assert first.square(x=4) is not first.square(4)  # arguments as passed
    assert bc.Concrete.square(first, 4) is first.square(4)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        first.square([1])
    assert first.calls == 2
    for _ in range(2):  # a call that raises stores nothing
        with pytest.raises(TypeError):
            first.square("a")
    assert first.calls == 4


def test_memo_keeps_128_results_per_instance_and_method():
    obj, other = bc.Concrete(), bc.Concrete()
    kept = [obj.square(k) for k in range(128)]
    boxed, elsewhere = obj.boxed(0), other.square(0)
    assert obj.square(0) is kept[0]  # now 1 is the least recently used
    obj.square(128)
    assert obj.calls == 129
    assert [obj.square(k) is kept[k] for k in (0, 2, 127)] == [True] * 3
    assert obj.square(1) is not kept[1] and obj.calls == 130
    assert obj.boxed(0) is boxed and other.square(0) is elsewhere


def test_memo_lives_and_dies_with_its_instance():
    obj = bc.Concrete()
    result = obj.square(3)
    gone = weakref.ref(obj)
    gc.disable()
    try:
        del obj  # reference counting alone frees it
        assert gone() is None
    finally:
        gc.enable()
    assert result == [9]


@pytest.mark.parametrize(
    "clone",
    [lambda o: pickle.loads(pickle.dumps(o)), lambda o: cloudpickle.loads(cloudpickle.dumps(o)), copy.copy, copy.deepcopy],
)
def test_pickles_and_copies_leave_the_caches_behind(clone):
    obj = bc.Concrete()
    kept = obj.square(3)
    other = clone(obj)
    assert set(vars(other)) == {"calls"}
    assert other.square(3) == kept and other.square(3) is not kept and obj.square(3) is kept


class SlowKey:
    """A key whose hashing and comparison let other threads run."""

    def __init__(self, k):
        self.k = k

    def __hash__(self):
        time.sleep(0)
        return hash(self.k)

    def __eq__(self, other):
        time.sleep(0)
        return isinstance(other, SlowKey) and self.k == other.k

    def __mul__(self, other):
        return self.k * other.k


def test_memo_bookkeeping_holds_under_threads():
    obj = bc.Concrete()

    def work(seed):
        rng = random.Random(seed)
        keys = [rng.randrange(300) for _ in range(600)]
        return [(k, obj.square(SlowKey(k))) for k in keys]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with ThreadPoolExecutor(8) as pool:
            results = [pair for part in pool.map(work, range(8)) for pair in part]
    finally:
        sys.setswitchinterval(interval)
    assert all(value == [k * k] for k, value in results)
    assert len(vars(obj)["_memo"][bc.Concrete.square]) == 128


def test_instances_pickled_in_one_process_restore_in_another():
    record = bc.Interval(low=1.0, high=3.0)
    for dumps in (pickle.dumps, cloudpickle.dumps):
        code = (
            "import pickle, sys\n"
            "record = pickle.loads(sys.stdin.buffer.read())\n"
            "print(type(record).__module__, type(record).__name__, record.low, record.high)\n"
        )
        assert run_python(code, stdin=dumps(record)).split() == [b"native.bridgecheck", b"Interval", b"1.0", b"3.0"]


@pytest.mark.parametrize("first", ["native.bridgecheck", "native.bridgepartner"])
def test_modules_that_import_each_other_load_in_either_order(first):
    code = (
        f"import importlib; importlib.import_module({first!r})\n"
        "from native import bridgecheck, bridgepartner\n"
        "assert bridgecheck.partner is bridgepartner and bridgepartner.partner is bridgecheck\n"
        "print(bridgepartner.VALUE)\n"
    )
    assert run_python(code).strip() == b"7"
