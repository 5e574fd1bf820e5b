"""The transformer base, the pass-through, constant and boolean transformers,
the factory and the collection."""
import math
import re

import numpy as np
import pytest
import tensorflow as tf

from vantorel3 import ColumnType
from vantorel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    Meta,
    MetaCollection,
    MissingValueMeta,
)
from vantorel3.model.models.learnerspec import EnumerationModelSchema, SamplingModelSchema
from vantorel3.transformer import (
    BooleanTransformer,
    CategoricalTransformer,
    ConstantTransformer,
    DatetimeTransformer,
    MissingValueTransformer,
    PassThroughTransformer,
    QuantileTransformer,
    Transformer,
    TransformerCollection,
    TransformerFactory,
)

ARG_TYPE = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


class Sub(dict):
    pass


def gap(name, codes=(1,)):
    return MissingValueMeta(
        name=name,
        missing_value_indices=list(codes),
        possible_missing_values=[math.nan, None, "?"][: len(codes)],
        frequencies=[1 / len(codes)] * len(codes),
        proportion_missing=0.1,
    )


def affine(name, quantiles=(0.0, 5.0, 10.0), dtype=ColumnType.DOUBLE, missing=False, intervals=None):
    return AffineMeta(
        name=name,
        observed_dtype=dtype,
        quantiles=list(quantiles),
        intervals=intervals,
        gapprofile=gap(f"{name}_missing_values") if missing else None,
    )


def categorical(name, categories=("x", "y"), dtype=ColumnType.STRING, missing=False):
    return CategoricalMeta(
        name=name,
        observed_dtype=dtype,
        categories=list(categories),
        frequencies=[1 / len(categories)] * len(categories),
        gapprofile=gap(f"{name}_missing_values") if missing else None,
    )


def boolean(name, missing=False):
    return BooleanMeta(
        name=name,
        observed_dtype=ColumnType.BOOLEAN,
        categories=[True, False],
        frequencies=[0.5, 0.5],
        gapprofile=gap(f"{name}_missing_values") if missing else None,
    )


def datetime_meta(name="ts"):
    def part(suffix, cats):
        return CategoricalMeta(
            name=f"{name}_{suffix}", observed_dtype=ColumnType.INTEGER, categories=list(cats),
            frequencies=[1 / len(cats)] * len(cats),
        )

    return DatetimeMeta(
        name=name,
        observed_dtype=ColumnType.DATETIME,
        unix_meta=AffineMeta(name=name, observed_dtype=ColumnType.DOUBLE, quantiles=[0.0, 1e9]),
        hour_meta=part("hour", range(24)),
        dow_meta=part("dow", range(7)),
        day_meta=part("day", range(1, 32)),
        month_meta=part("month", range(1, 13)),
        year_meta=part("year", range(1970, 2002)),
    )


def names(transformers):
    return [t.name for t in transformers]


# ------------------------------------------------------------------ base


class Named(Transformer):
    """A minimal transformer whose columns and features are given."""

    def __init__(self, col, inverse, dtype, sub_transformers=None, columns=("age", "age_missing_values"),
                 features=("age_code",)):
        self._columns, self._features = list(columns), list(features)
        super().__init__(col, inverse, dtype, sub_transformers)

    @property
    def columns(self):
        return self._columns

    @property
    def features(self):
        return self._features

    def call(self, xs, *args, **kwargs):
        return xs

    @classmethod
    def from_dict(cls, d, inverse):
        subs = cls._get_sub_transformers(d["sub_transformers"], inverse)
        return cls(d["col"], inverse, d["dtype"], subs)

    @classmethod
    def from_meta(cls, meta, inverse):
        return cls(meta.name, inverse, tf.float32)


def test_abstract_operations_refuse_instantiation_and_raise_without_message():
    with pytest.raises(TypeError, match="abstract"):
        Transformer("a", False, tf.float32)

    class Partial(Transformer):
        columns = features = ["a"]

    with pytest.raises(TypeError, match="abstract"):
        Partial("a", False, tf.float32)
    t = Named("a", False, tf.float32)
    for op in (lambda: Transformer.columns.fget(t), lambda: Transformer.call(t, {}),
               lambda: Transformer.from_dict.__func__(Named, {}, False), lambda: Transformer.from_meta(None, False)):
        with pytest.raises(NotImplementedError) as info:
            op()
        assert str(info.value) == ""
    # the dictionary arguments are tested first
    with pytest.raises(TypeError, match=ARG_TYPE.format("xs", "dict", "Sub")):
        Transformer.call(t, Sub())
    with pytest.raises(TypeError, match=ARG_TYPE.format("d", "dict", "list")):
        Transformer.from_dict.__func__(Named, [], False)


@pytest.mark.parametrize(
    "inverse, columns, expected",
    [
        (False, ("age", "age_missing_values"), "Named_age_age_missing_values"),
        (True, ("age", "age_missing_values"), "Named_age_code"),
        (0, ("age",), "Named_age"),
        (1, ("age",), "Named_age_code"),
        (False, (), "Named_"),
    ],
)
def test_layer_name_follows_the_direction(inverse, columns, expected):
    t = Named("age", inverse, tf.float32, columns=columns)
    assert t.name == expected
    assert t.inverse is inverse
    assert t.trainable is False and t.dtype == "float32"
    assert t._engine_dtype == tf.float32


# TensorFlow's rules for the names of scopes (a layer's name) and of graph nodes (built inside that scope).
SCOPE_NAME = r"^[A-Za-z0-9_.\\/>-]*$"
NODE_NAME = r"^[A-Za-z0-9.]([A-Za-z0-9_./-]|>[A-Za-z0-9.])*$"


def test_layer_names_are_valid_graph_names_for_any_column_name():
    awkward = ["DOMAIN\\user", "a b", "a\tb", "_lead", "-dash", "9lives", "имя", "名前", "a..b", "a.5c.b", "a>_b",
               "", "a\\b", "a/b"]
    built = {c: CategoricalTransformer(c, False, ["x"], tf.string) for c in awkward}
    layer_names = [t.name for t in built.values()]
    assert len(set(layer_names)) == len(awkward)  # distinct columns, distinct layers
    for name in layer_names:
        assert re.match(SCOPE_NAME, name) and re.match(NODE_NAME, name + "/Lookup"), name
    # names that are valid already stay as they are, and a name is made valid the same way every time
    assert [built[c].name for c in ("9lives", "a/b", "a.5c.b")] == [
        "CategoricalTransformer_9lives", "CategoricalTransformer_a/b", "CategoricalTransformer_a.5c.b"]
    assert CategoricalTransformer("DOMAIN\\user", True, ["x"], tf.string).name == built["DOMAIN\\user"].name
    assert [t.name for t in TransformerCollection.from_dict(TransformerCollection(list(built.values())).get_config(),
                                                             False).transformers] == layer_names
    # the column keys themselves stay as they are, and the lookup traces under the layer's scope
    t = built["DOMAIN\\user"]
    assert t.columns == ["DOMAIN\\user"]
    out = tf.function(lambda xs: t(xs))({"DOMAIN\\user": tf.constant(["x", "z"])})
    assert out["DOMAIN\\user"].numpy().argmax(axis=1).tolist() == [1, 0]


def test_constructor_checks():
    with pytest.raises(TypeError, match=ARG_TYPE.format("col", "str", "numpy.str_")):
        Named(np.str_("age"), False, tf.float32)
    with pytest.raises(TypeError) as info:
        QuantileTransformer("age", False, np.array([0.0, 1.0]), np.array([0.0, 1.0]), None)
    assert str(info.value) == ("None supplied for argument dtype for Transformer 'QuantileTransformer_age'. "
                               "A tf.dtypes.DType must be supplied, e.g. tf.float64.")
    assert Named("age", False, "float64").dtype == "float64"


def test_sub_transformers_and_their_config():
    for empty in (None, []):
        t = Named("a", False, tf.float32, empty)
        assert t.sub_transformers == [] and t.sub_transformers is not empty
        assert t.get_config()["sub_transformers"] == {}
    assert Transformer._get_sub_transformers({}, False) == []

    subs = (Named("b", False, tf.float32, columns=["b"]), Named("c", False, tf.float32, columns=["c"]))
    t = Named("a", False, tf.float64, subs)
    assert t.sub_transformers is subs
    config = t.get_config()
    keys = list(config)
    assert keys[:3] == ["name", "trainable", "dtype"] and keys[3:] == ["__class__", "col", "sub_transformers"]
    assert config["__class__"] == "Named" and config["col"] == "a" and config["dtype"] == "float64"
    assert list(config["sub_transformers"]) == ["Named_b", "Named_c"]

    # rebuilt inverse, every member is named from its features
    rebuilt = Transformer._get_sub_transformers(config["sub_transformers"], True)
    assert [s.inverse for s in rebuilt] == [True, True] and names(rebuilt) == ["Named_age_code"] * 2

    same = Named("a", False, tf.float32, [Named("b", False, tf.float32), Named("c", False, tf.float32)])
    assert len(same.get_config()["sub_transformers"]) == 1
    assert len(Named.from_dict(same.get_config(), False).sub_transformers) == 1


def test_sub_transformer_rebuild_errors():
    with pytest.raises(TypeError, match=ARG_TYPE.format("d", "dict", "Sub")):
        Transformer._get_sub_transformers(Sub(), False)
    with pytest.raises(KeyError, match="__class__"):
        Transformer._get_sub_transformers({"x": {"col": "a"}}, False)
    with pytest.raises(KeyError, match="NotYetImported"):
        Transformer._get_sub_transformers({"x": {"__class__": "NotYetImported"}}, False)


# ---------------------------------------------------------- pass-through


def test_pass_through():
    t = PassThroughTransformer.from_meta(affine("n", dtype=ColumnType.LONG), True)
    assert (t.name, t.dtype, t.inverse, t.columns, t.features) == ("PassThroughTransformer_n", "int64", False,
                                                                    ["n"], ["n"])
    assert t.columns is not t.columns
    xs = {"n": tf.constant([1, 2]), "other": tf.constant(["a", "b"])}
    before = dict(xs)
    assert t.call(xs, 1, training=True) is xs and xs == before
    out = t(dict(xs))
    assert all(out[k] is before[k] for k in before)

    # the config's class is not compared; the direction is always forward
    other = QuantileTransformer.from_meta(affine("q"), False).get_config()
    rebuilt = PassThroughTransformer.from_dict(other, True)
    assert (type(rebuilt), rebuilt.name, rebuilt.dtype, rebuilt.inverse) == (PassThroughTransformer,
                                                                             "PassThroughTransformer_q", "float64",
                                                                             False)
    assert PassThroughTransformer.from_dict(t.get_config()).dtype == "int64"
    with pytest.raises(KeyError, match="col"):
        PassThroughTransformer.from_dict({"dtype": "int32"})
    with pytest.raises(KeyError, match="dtype"):
        PassThroughTransformer.from_dict({"col": "a"})
    with pytest.raises(ValueError, match="observed_dtype is a required property"):
        PassThroughTransformer.from_meta(AffineMeta(name="n", quantiles=[0.0, 1.0]))
    with pytest.raises(TypeError, match="None supplied for argument dtype"):
        PassThroughTransformer.from_dict({"col": "a", "dtype": None})


# -------------------------------------------------------------- constant


def test_constant_forward_puts_float32_zeros():
    t = ConstantTransformer("c", False, tf.string, "k")
    other = tf.constant([1, 2, 3, 4, 5])
    xs = {"c": tf.constant(["k"] * 5), "o": other}
    assert t.call(xs) is xs and xs["o"] is other
    assert xs["c"].dtype == tf.float32 and xs["c"].numpy().tolist() == [0.0] * 5
    assert t.call({"c": tf.zeros([0], tf.string)})["c"].shape == (0,)
    with pytest.raises(KeyError, match="'c'"):
        t.call({"o": other})
    # inside a traced function the row count is symbolic
    traced = tf.function(lambda d: t(d))({"c": tf.constant(["k"] * 3)})
    assert traced["c"].numpy().tolist() == [0.0, 0.0, 0.0]


def test_constant_inverse_rebuilds_the_column_from_the_first_tensor():
    t = ConstantTransformer("c", True, tf.string, "k")
    xs = {"a": tf.zeros([7, 3]), "b": tf.zeros([2])}
    t.call(xs)
    assert list(xs) == ["a", "b", "c"] and xs["c"].numpy().tolist() == [b"k"] * 7
    xs = {"c": tf.constant([1.0]), "a": tf.zeros([4])}
    t.call(xs)
    assert list(xs) == ["c", "a"] and xs["c"].numpy().tolist() == [b"k"] * 4
    assert t.call({"a": tf.zeros([0, 2])})["c"].dtype == tf.string
    with pytest.raises(IndexError):
        t.call({})

    long = ConstantTransformer.from_meta(ConstantMeta(name="n", observed_dtype=ColumnType.LONG, categories=[42]), True)
    assert (long.dtype, long.constant, long.default_value) == ("int64", 42, 0.0)
    col = long.call({"x": tf.zeros([3])})["n"]
    assert col.dtype == tf.int64 and col.numpy().tolist() == [42, 42, 42]


def test_constant_config_round_trip():
    t = ConstantTransformer("c", False, tf.int64, 42)
    config = t.get_config()
    assert config["constant"] == 42 and list(config)[-1] == "constant"
    for inverse in (False, True):
        r = ConstantTransformer.from_dict(config, inverse)
        assert (r.name, r.dtype, r.constant, r.inverse, r.default_value, r.sub_transformers) == (
            "ConstantTransformer_c", "int64", 42, inverse, 0.0, [])
    with pytest.raises(AssertionError, match="config for the BooleanTransformer class, not this class which is a "
                                             "ConstantTransformer"):
        ConstantTransformer.from_dict(BooleanTransformer("b", False, tf.bool).get_config(), False)
    with pytest.raises(KeyError, match="__class__"):
        ConstantTransformer.from_dict({"col": "c"}, False)
    # keys are read in the order "sub_transformers", "constant", "col", "dtype"
    for missing in ("sub_transformers", "constant", "col", "dtype"):
        partial = {k: v for k, v in config.items() if k != missing}
        with pytest.raises(KeyError, match=missing):
            ConstantTransformer.from_dict(partial, False)


# --------------------------------------------------------------- boolean


@pytest.mark.parametrize(
    "values, codes, expected",
    [
        ([True, False], None, [[0, 0, 1], [0, 1, 0]]),
        ([True, False, False], [0, 1, 2], [[0, 0, 1], [1, 0, 0], [1, 0, 0]]),
        # a numeric column: n gives index n + 1, outside 0..2 an all-zero row
        (np.array([-1, 0, 1, 2], dtype=np.int32), None, [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]]),
    ],
)
def test_boolean_forward(values, codes, expected):
    t = BooleanTransformer("b", False, tf.bool, missing_value_col=None if codes is None else "b_mv")
    xs = {"b": tf.constant(values)}
    if codes is not None:
        xs["b_mv"] = indicator = tf.constant(codes, tf.int32)
    out = t.call(xs)
    assert out is xs and out["b"].dtype == tf.float32
    assert out["b"].numpy().tolist() == expected
    if codes is not None:
        assert out["b_mv"] is indicator


def test_boolean_inverse_and_errors():
    t = BooleanTransformer("b", True, tf.bool)
    assert t.call({"b": tf.constant([1, 2, 0])})["b"].numpy().tolist() == [False, True, True]
    assert t.name == BooleanTransformer("b", False, tf.bool).name == "BooleanTransformer_b"
    with pytest.raises(TypeError, match=ARG_TYPE.format("missing_value_col", "str", "int")):
        BooleanTransformer("b", False, tf.bool, missing_value_col=3)
    with pytest.raises(TypeError, match=ARG_TYPE.format("xs", "dict", "Sub")):
        t.call(Sub(b=tf.constant([1])))
    with pytest.raises(KeyError, match="b_mv"):
        BooleanTransformer("b", False, tf.bool, missing_value_col="b_mv").call({"b": tf.constant([True])})


def test_boolean_from_meta_and_config():
    assert BooleanTransformer.from_meta(boolean("b"), False).missing_value_col is None
    t = BooleanTransformer.from_meta(boolean("b", missing=True), False)
    assert (t.dtype, t.missing_value_col) == ("bool", "b_missing_values")
    config = t.get_config()
    assert config["missing_value_col"] == "b_missing_values" and "inverse" not in config
    r = BooleanTransformer.from_dict(config, False)
    xs = {"b": tf.constant([True, False]), "b_missing_values": tf.constant([0, 1])}
    assert (r.name, r.dtype, r.missing_value_col) == (t.name, t.dtype, t.missing_value_col)
    assert r(dict(xs))["b"].numpy().tolist() == t(dict(xs))["b"].numpy().tolist()
    with pytest.raises(TypeError, match=ARG_TYPE.format("d", "dict", "Sub")):
        BooleanTransformer.from_dict(Sub(config), False)
    with pytest.raises(KeyError, match="missing_value_col"):
        BooleanTransformer.from_dict({k: v for k, v in config.items() if k != "missing_value_col"}, False)


# --------------------------------------------------------------- factory


def test_factory_affine_paths():
    factory = TransformerFactory("normal")
    q, = factory.get_transformer(affine("a"), True)
    assert type(q) is QuantileTransformer and q.inverse is True and q._output_distribution == "normal"
    p, = factory.get_transformer(affine("a", dtype=ColumnType.LONG, intervals=[3]), True)
    assert type(p) is PassThroughTransformer and p.inverse is False
    q, m = factory.get_transformer(affine("a", dtype=ColumnType.LONG, intervals=[3], missing=True), False)
    assert (type(q), type(m)) == (QuantileTransformer, MissingValueTransformer)
    assert m.sampling_distribution is q.distribution
    assert [type(t) for t in factory.get_transformer(affine("a", intervals=[1, 2]), False)] == [QuantileTransformer]
    q, m = TransformerFactory("uniform").get_transformer(affine("a", missing=True), False)
    assert m.sampling_distribution is q.distribution and type(q.distribution).__name__ == "Uniform"


def test_factory_other_kinds_and_errors():
    factory = TransformerFactory("normal")
    cases = [
        (boolean("b"), BooleanTransformer),
        (categorical("c"), CategoricalTransformer),
        (gap("c_missing_values"), CategoricalTransformer),
        (ConstantMeta(name="k", observed_dtype=ColumnType.STRING, categories=["k"]), ConstantTransformer),
        (datetime_meta(), DatetimeTransformer),
    ]
    for meta, cls in cases:
        first, second = factory.get_transformer(meta, False), factory.get_transformer(meta, False)
        assert [type(t) for t in first] == [cls] and first is not second and first[0] is not second[0]

    class Odd(Meta):
        @classmethod
        def from_dict(cls, d):
            return cls(**d)

    # a boolean override on a column of two other values looks them up as categories, in the same slots
    pair = BooleanMeta(name="p", observed_dtype=ColumnType.STRING, categories=["u", "v"], frequencies=[0.5, 0.5])
    fwd, = factory.get_transformer(pair, False)
    inv, = factory.get_transformer(pair, True)
    assert type(fwd) is CategoricalTransformer and fwd.categories == ["u", "v"]
    assert fwd({"p": tf.constant(["v", "u"])})["p"].numpy().argmax(axis=1).tolist() == [2, 1]
    assert inv({"p": tf.constant([2, 1])})["p"].numpy().tolist() == [b"v", b"u"]

    with pytest.raises(NotImplementedError, match="^Unrecognized meta type Odd$"):
        factory.get_transformer(Odd(name="o"), False)
    odd = TransformerFactory("lognormal")
    assert [type(t) for t in odd.get_transformer(categorical("c"), False)] == [CategoricalTransformer]
    with pytest.raises(NotImplementedError, match="lognormal not recognised"):
        odd.get_transformer(affine("a"), False)
    with pytest.raises(TypeError, match=ARG_TYPE.format("quantile_distribution", "str", "NoneType")):
        TransformerFactory(None)


# ------------------------------------------------------------ collection


def table(*metas):
    return MetaCollection(list(metas), 10)


def test_collection_members_follow_the_metas_and_the_overrides():
    metas = table(affine("a", missing=True), categorical("b"), categorical("c"))
    base = ["QuantileTransformer_a", "MissingValueTransformer_a_a_missing_values",
            "CategoricalTransformer_a_missing_values"]
    assert names(TransformerCollection.from_profileset(metas).transformers) == base + [
        "CategoricalTransformer_b", "CategoricalTransformer_c"]
    enum = {"type": "EnumerationModel", "columns": ["b", "c"]}
    got = TransformerCollection.from_profileset(metas, model_overrides=[enum, dict(enum)])
    assert names(got.transformers) == ["PassThroughTransformer_b"] + base + ["CategoricalTransformer_c"]
    # an override may name its model by its schema class, as the model factory takes it
    schema = {"type": EnumerationModelSchema, "columns": ["b", "c"]}
    got = TransformerCollection.from_profileset(metas, model_overrides=[schema])
    assert names(got.transformers) == ["PassThroughTransformer_b"] + base + ["CategoricalTransformer_c"]
    others = [{"type": "SamplingModel", "columns": ["c"]}, {"type": "DeepTableModel", "columns": ["a"]},
              {"type": SamplingModelSchema, "columns": ["c"]}]
    for overrides in (others, [], None):
        c = TransformerCollection.from_profileset(metas, model_overrides=overrides)
        assert names(c.transformers) == base + ["CategoricalTransformer_b", "CategoricalTransformer_c"]
    assert enum == {"type": "EnumerationModel", "columns": ["b", "c"]}


def test_enumerated_column_keeps_its_indicator_transformer():
    metas = table(categorical("b", missing=True))
    got = TransformerCollection.from_profileset(
        metas, inverse=True, model_overrides=[{"type": "EnumerationModel", "columns": ["b"]}])
    assert names(got.transformers) == ["PassThroughTransformer_b", "CategoricalTransformer_b_missing_values"]


def test_collection_build_errors():
    metas = table(categorical("b"))
    with pytest.raises(TypeError, match=ARG_TYPE.format("quantile_distribution", "str", "NoneType")):
        TransformerCollection.from_profileset(metas, quantile_distribution=None, model_overrides=3)
    with pytest.raises(TypeError, match=ARG_TYPE.format("model_overrides", "list", "tuple")):
        TransformerCollection.from_profileset(metas, model_overrides=())
    for overrides, error, text in [
        ([{"columns": ["b"]}], KeyError, "type"),
        ([{"type": "EnumerationModel"}], KeyError, "columns"),
        ([{"type": "EnumerationModel", "columns": []}], IndexError, ""),
        ([{"type": "EnumerationModel", "columns": ["zz"]}], KeyError, "zz"),
    ]:
        with pytest.raises(error, match=text):
            TransformerCollection.from_profileset(metas, model_overrides=overrides)
    with pytest.raises(ValueError, match="CategoricalTransformer_b"):
        TransformerCollection([CategoricalTransformer("b", False, ["x"], tf.string),
                               CategoricalTransformer("b", False, ["y"], tf.string)])


def test_collection_call():
    empty = TransformerCollection([])
    xs = {"a": tf.constant([1.0])}
    assert empty.call(xs) == {} and list(xs) == ["a"]
    assert (empty.columns, empty.features) == (set(), set())
    assert empty.get_config() == {"__class__": "TransformerCollection", "columns": [], "features": [],
                                  "transformers": {}}
    with pytest.raises(TypeError, match=ARG_TYPE.format("inputs", "dict", "Sub")):
        empty.call(Sub())

    members = [BooleanTransformer("b", False, tf.bool, missing_value_col="b_mv"),
               CategoricalTransformer("b_mv", False, [1], tf.int32)]
    c = TransformerCollection(members)
    assert c._transformers is members and c.transformers == members and c.transformers is not members
    assert c.features == {"b", "b_mv"}
    inputs = {"b": tf.constant([True, False]), "b_mv": tf.constant([0, 1]), "extra": tf.constant([5, 6])}
    out = c(inputs)
    assert list(out) == ["b", "b_mv"]
    # the boolean read the raw codes, the indicator then became its one-hot
    assert out["b"].numpy().tolist() == [[0, 0, 1], [1, 0, 0]]
    assert out["b_mv"].numpy().tolist() == [[1, 0], [0, 1]]
    direct = dict(inputs)
    c.call(direct)
    assert list(direct) == ["b", "b_mv", "extra"] and direct["b"].shape == (2, 3)


class Doubled(QuantileTransformer):
    """A subclass with a call of its own."""

    def call(self, xs, *args, **kwargs):
        return {name: 2.0 * value for name, value in super().call(xs).items()}


def quantile(col, quantiles, dtype=tf.float64, output="normal", cls=QuantileTransformer):
    q = np.asarray(quantiles, dtype=dtype.as_numpy_dtype if dtype.is_floating else np.float64)
    return cls(col, False, q, np.linspace(0, 1, len(q)), dtype, output)


def one_by_one(collection, inputs):
    """The collection's features as its members' own calls give them, in order."""
    xs = dict(inputs)
    for member in collection.transformers:
        xs.update(member(xs))
    return {name: xs[name] for member in collection.transformers for name in member.features}


def test_like_quantile_members_map_together_with_the_same_bits():
    rng = np.random.default_rng(11)
    spread = np.sort(rng.normal(0, 50, 40))
    members = [
        quantile("a", spread),
        quantile("b", np.repeat(np.sort(rng.normal(size=10)), 4)),  # ties
        quantile("c", np.sort(rng.uniform(-1, 1, 40)), tf.float32),
        quantile("d", spread, output="uniform"),
        PassThroughTransformer("e", tf.float64),
        quantile("e", spread),  # its column was read before: alone
        quantile("f", spread[:25]),  # another length: alone
        quantile("g", np.linspace(-1e12, 1e12, 40).round(), tf.int64),  # float quantiles, no table
        quantile("h", [1.0, 2.0, 2.0, 50.0], tf.int32),  # read from its table
        quantile("i", spread, cls=Doubled),
        quantile("j", spread * 3, output="uniform"),
        quantile("k", np.concatenate([np.linspace(-1, -0.1, 19), [1e-40], np.linspace(0.1, 1, 20)]),
                 tf.float32),  # a subnormal, read as zero both ways
    ]
    collection = TransformerCollection(members)
    pool = {
        np.float64: np.concatenate([spread, spread + 1e-9, spread * 3, np.linspace(-300, 300, 200),
                                    [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-6, -1e-6]]),
        np.float32: np.concatenate([np.linspace(-1.5, 1.5, 300), [np.nan, 0.0, 1e-40, -1e-40]]),
        np.int64: np.concatenate([rng.integers(-10**13, 10**13, 300), [0, 2**62, -(2**62)]]),
        np.int32: np.arange(-5, 60),
    }
    # Odd row counts: the last few elements of a column take the scalar code
    # paths of vectorised kernels.
    for rows in (1013, 1021, 1019, 1015, 64, 1):
        inputs = {t._col: tf.constant(rng.choice(pool[np.dtype(t.dtype).type], rows)) for t in members}
        expected = one_by_one(collection, inputs)
        for got in (collection(dict(inputs)), tf.function(lambda d: collection(d))(dict(inputs)),
                    next(iter(tf.data.Dataset.from_tensors(inputs).map(collection)))):
            assert list(got) == list(expected)
            for name, value in got.items():
                assert value.dtype == expected[name].dtype
                assert value.numpy().tobytes() == expected[name].numpy().tobytes(), (rows, name)
    groups = [[t._col for t in group[0]] for group in collection._quantile_groups]
    assert groups == [["a", "b", "c", "g", "k"], ["d", "j"]]
    assert all(t.built for t in members)


def test_collection_config_round_trip():
    metas = table(affine("a", missing=True), boolean("f", missing=True), datetime_meta(),
                  ConstantMeta(name="k", observed_dtype=ColumnType.STRING, categories=["k"]))
    for inverse in (False, True):
        c = TransformerCollection.from_profileset(metas, inverse=inverse)
        config = c.get_config()
        config["columns"], config["features"] = ["wrong"], []  # informative only
        snapshot = repr(config)
        r = TransformerCollection.from_dict(config, inverse)
        assert repr(config) == snapshot
        assert type(r) is TransformerCollection
        assert names(r.transformers) == names(c.transformers)
        assert [type(t) for t in r.transformers] == [type(t) for t in c.transformers]
        assert all(t.inverse is inverse for t in r.transformers)
        assert (r.columns, r.features) == (c.columns, c.features)
    with pytest.raises(AssertionError, match="config for the QuantileTransformer class"):
        TransformerCollection.from_dict(QuantileTransformer.from_meta(affine("a"), False).get_config(), False)
    with pytest.raises(KeyError, match="transformers"):
        TransformerCollection.from_dict({"__class__": "TransformerCollection"}, False)
    with pytest.raises(KeyError, match="Nope"):
        TransformerCollection.from_dict({"__class__": "TransformerCollection", "transformers": {"x": {
            "__class__": "Nope"}}}, False)
