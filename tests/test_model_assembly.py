"""Model schemas and the model factory: which model takes which column."""
import math

import numpy as np
import pandas as pd
import pytest
from pydantic import ValidationError

from vantorel3 import ColumnType
from vantorel3.frameport import PandasDataInterface
from vantorel3.layer.engines import HighDimEngine
from vantorel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    MetaCollection,
    MissingValueMeta,
)
from vantorel3.model import ModelCollection, ModelFactory
from vantorel3.model.models import (
    DeepTableModelSchema,
    EnumerationModelSchema,
    ModelSchema,
    SamplingModelSchema,
)
from vantorel3.model.models.drawlearner import SamplingModel
from vantorel3.model.models.neurallearner import DeepTableModel
from vantorel3.model.models.tallylearner import EnumerationModel
from vantorel3.transformer import TransformerCollection

TYPE_ERROR = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


def gap(name):
    return MissingValueMeta(name=name, missing_value_indices=[1], possible_missing_values=[math.nan],
                            frequencies=[1.0], proportion_missing=0.1)


def numeric(name, **kw):
    return AffineMeta(name=name, observed_dtype=ColumnType.DOUBLE, quantiles=[0.0, 0.5, 1.0], **kw)


def sequence(name, intervals=(1,), min_value=1, **kw):
    return AffineMeta(name=name, observed_dtype=ColumnType.INTEGER, quantiles=[0.0, 1.0], intervals=list(intervals),
                      min_value=min_value, **kw)


def categorical(name, count, **kw):
    return CategoricalMeta(name=name, observed_dtype="string", categories=[f"v{i}" for i in range(count)],
                           frequencies=[1 / count] * count, **kw)


def collection(*metas, num_rows=100):
    return MetaCollection(metas=list(metas), num_rows=num_rows)


def kinds(models):
    return [(type(m).__name__, list(m.profileset.keys())) for m in models]


# ------------------------------------------------------------------- schemas


def test_schema_defaults_and_models():
    schema = DeepTableModelSchema(columns=["a"])
    assert (schema.name, schema.type, schema.engine) == (None, "DeepTableModel", "HighDimEngine")
    assert list(schema.__fields__) == ["columns", "name", "type", "engine"]
    metas = collection(numeric("a"))
    first, second = schema.get_model(profileset=metas), schema.get_model(profileset=metas)
    assert type(first) is DeepTableModel and type(first.engine) is HighDimEngine
    assert first.engine is not second.engine

    enumeration = EnumerationModelSchema(columns=["i"], start=2.0, step=-3)
    assert (enumeration.start, enumeration.step) == (2, -3) and type(enumeration.start) is int
    assert list(EnumerationModelSchema.__fields__) == ["columns", "name", "type", "start", "step"]
    built = enumeration.get_model(profileset=collection(sequence("i")))
    assert type(built) is EnumerationModel and (built.start, built.step) == (2, -3)

    sampling = SamplingModelSchema(columns=["c"], name="rare", engine="ignored", start=4)
    assert not hasattr(sampling, "engine") and not hasattr(sampling, "start")
    assert type(sampling.get_model(profileset=collection(categorical("c", 3)))) is SamplingModel
    assert EnumerationModelSchema(columns=[], step=0).step == 0  # only the model refuses a zero step


@pytest.mark.parametrize("schema", [SamplingModelSchema, DeepTableModelSchema])
def test_repeated_columns(schema):
    with pytest.raises(ValidationError) as err:
        schema(columns=["a", "b", "a"])
    assert f"Got repeated column names in Model {schema.__name__}. Got ['a', 'b', 'a']." in str(err.value)


def test_schema_refusals():
    with pytest.raises(ValidationError):
        DeepTableModelSchema(columns=["a"], type="SamplingModel")
    with pytest.raises(ValidationError):
        EnumerationModelSchema(columns="a", start="x")
    with pytest.raises(TypeError, match="abstract"):
        ModelSchema(columns=["a"])
    with pytest.raises(NotImplementedError):
        ModelSchema.get_model(SamplingModelSchema(columns=["c"]), collection())
    # An engine is named among the engine classes, never looked up elsewhere.
    for engine in ("os", "DEFAULT_TF_DTYPE", "Layer"):
        with pytest.raises(ValidationError, match="Allowed engines: .*HighDimEngine"):
            DeepTableModelSchema(columns=["a"], engine=engine)
    unset = DeepTableModelSchema(columns=["a"], engine=None)
    with pytest.raises(ValueError, match="Allowed engines"):
        unset.get_model(profileset=collection(numeric("a")))


def test_subclasses_and_configs():
    assert ModelSchema.get_subclasses() == (DeepTableModelSchema, EnumerationModelSchema, SamplingModelSchema)
    assert SamplingModelSchema.get_subclasses() == ()

    deep = DeepTableModelSchema(columns=["a", "b", "c"], name="net").get_model(
        profileset=collection(numeric("a"), numeric("b"), numeric("c")))
    assert DeepTableModelSchema.get_config(deep, collection(numeric("c"), numeric("b"), numeric("x"))) == {
        "columns": ["b", "c"], "type": "DeepTableModel", "name": "net", "engine": "HighDimEngine"}
    enumeration = EnumerationModelSchema(columns=["i"], start=5, step=3).get_model(profileset=collection(sequence("i")))
    assert EnumerationModelSchema.get_config(enumeration, collection(sequence("i"))) == {
        "columns": ["i"], "type": "EnumerationModel", "name": "EnumerationModel", "start": 5, "step": 3}
    sampling = SamplingModelSchema(columns=["c"]).get_model(profileset=collection(categorical("c", 3)))
    assert SamplingModelSchema.get_config(model=sampling, profileset=collection(numeric("z"))) == {
        "columns": [], "type": "SamplingModel", "name": "SamplingModel"}


# ------------------------------------------------------------------- factory


def test_factory_settings():
    factory = ModelFactory()
    assert factory.default_model_type is DeepTableModelSchema and factory.default_model_kwargs == {}
    assert (factory.max_deep_categories, factory.category_threshold_multiplier) == (10, 2.5)
    assert ModelFactory(category_threshold_multiplier=3).category_threshold_multiplier == 3.0
    empty, shared = {}, {"engine": "HighDimEngine"}
    assert ModelFactory(default_model_kwargs=empty).default_model_kwargs is not empty
    assert ModelFactory(default_model_kwargs=shared).default_model_kwargs is shared
    for value, got in [(True, "bool"), (10.0, "float")]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format("max_deep_categories", "int", got)):
            ModelFactory(max_deep_categories=value)
    with pytest.raises(TypeError):
        ModelFactory(category_threshold_multiplier=None)


@pytest.mark.parametrize(
    "num_rows, deep, sampled", [(54, 10, 11), (55, 10, 11), (100, 11, 12), (1000, 17, 18), (10**6, 34, 35)]
)
def test_sampling_threshold(num_rows, deep, sampled):
    factory = ModelFactory()
    assert not factory._use_drawlearner(categorical("c", deep), num_rows)
    assert factory._use_drawlearner(categorical("c", sampled), num_rows)


def test_enumeration_inference():
    use = ModelFactory._use_tallylearner
    assert use(sequence("i")) and not use(numeric("f"))
    assert not use(sequence("i", intervals=(1, 2)))
    assert not use(sequence("i", gapprofile=gap("i_missing_values")))


def test_assignment_table():
    flag = BooleanMeta(name="flag", observed_dtype="bool", categories=[True, False], frequencies=[0.5, 0.5])
    metas = collection(
        numeric("x"),
        categorical("wide", 40),
        sequence("up", intervals=(5,), min_value=-3),
        sequence("zero", intervals=(2,), min_value=0),
        sequence("down", intervals=(-2,), min_value=4),
        categorical("few", 4),
        flag,
        categorical("kept", 40),
        sequence("gappy", gapprofile=gap("gappy_missing_values")),
        num_rows=100,
    )
    overrides = [{"type": "DeepTableModel", "columns": ["kept"], "name": "override"}]
    models = ModelFactory().from_profileset(metas, model_overrides=overrides)
    assert kinds(models) == [
        ("DeepTableModel", ["kept"]),
        ("SamplingModel", ["wide"]),
        ("EnumerationModel", ["up"]),
        ("EnumerationModel", ["zero"]),
        ("EnumerationModel", ["down"]),
        ("DeepTableModel", ["x", "few", "flag", "gappy"]),
    ]
    assert models[0].name == "override" and models[-1].name == "DeepTableModel"
    assert overrides == [{"type": "DeepTableModel", "columns": ["kept"], "name": "override"}]  # untouched
    starts = {m.cols[0]: (m.start, m.step) for m in models if isinstance(m, EnumerationModel)}
    assert starts == {"up": (-3, 5), "zero": (0, 2), "down": (202, -2)}
    # A descending column is generated in its own range, counting down.
    assert models[4].sample(100)["down"].numpy()[[0, -1]].tolist() == [202, 4]


def test_collections_without_a_default_model():
    factory = ModelFactory()
    assert factory.from_profileset(collection()) == []
    assert len(factory.build_learnerset(collection(), model_overrides=[])) == 0
    only_inferred = factory.from_profileset(collection(categorical("wide", 40), sequence("i")))
    assert kinds(only_inferred) == [("SamplingModel", ["wide"]), ("EnumerationModel", ["i"])]
    # Constant columns need no model of their own; with missing values they do.
    constant = ConstantMeta(name="k", observed_dtype=ColumnType.LONG, categories=[7])
    assert kinds(factory.from_profileset(collection(sequence("i"), constant))) == [("EnumerationModel", ["i"])]
    gappy = ConstantMeta(name="g", observed_dtype=ColumnType.LONG, categories=[7], gapprofile=gap("g_missing_values"))
    assert kinds(factory.from_profileset(collection(constant, gappy))) == [("DeepTableModel", ["k", "g"])]


def test_build_learnerset_and_override_forms():
    metas = collection(numeric("x"), categorical("c", 3), sequence("i"))
    factory = ModelFactory()
    built = factory.build_learnerset(metas, model_overrides=None)
    assert type(built) is ModelCollection
    assert kinds(built.models) == kinds(factory.build_learnerset(metas, model_overrides=[]).models)
    overrides = [{"type": SamplingModelSchema, "columns": ["c"]}, {"type": "EnumerationModel", "columns": ["i"], "step": 2}]
    models = factory.from_profileset(metas, overrides)
    assert kinds(models) == [("SamplingModel", ["c"]), ("EnumerationModel", ["i"]), ("DeepTableModel", ["x"])]
    assert kinds(factory.from_profileset(metas, overrides)) == kinds(models)  # the same list works twice


@pytest.mark.parametrize(
    "overrides, error, match",
    [
        ([{"type": "SamplingModel", "columns": ["c_missing_values"]}], KeyError, "c_missing_values"),
        ([{"type": "SamplingModel"}], KeyError, "columns"),
        ([{"columns": ["c"]}], KeyError, "type"),
        ([{"type": "Nope", "columns": ["c"]}], KeyError, "Nope"),
        ([{"type": "DeepTableModel", "columns": ["x", "x"]}], ValueError, "same name"),
        ([{"type": "DeepTableModel", "columns": ["x"]}, {"type": "DeepTableModel", "columns": ["x"]}], KeyError, "x"),
        ([{"type": "Model", "columns": ["x"]}], TypeError, "abstract"),
        ([{"type": "EnumerationModel", "columns": ["i"], "step": "two"}], ValidationError, "step"),
        ([{"type": "DeepTableModel", "columns": ["x"], "engine": "Dense"}], ValidationError, "Allowed engines"),
        ([{"type": print, "columns": ["x"]}], TypeError, "ModelSchema subclass"),
        ([{"type": dict, "columns": ["x"]}], TypeError, "ModelSchema subclass"),
    ],
)
def test_override_errors(overrides, error, match):
    metas = collection(numeric("x"), categorical("c", 3, gapprofile=gap("c_missing_values")), sequence("i"))
    before = [dict(o) for o in overrides]
    with pytest.raises(error, match=match):
        ModelFactory().from_profileset(metas, overrides)
    assert overrides == before


def test_factory_argument_checks():
    factory = ModelFactory()
    metas = collection(numeric("x"))
    for call, arg, expected, got in [
        (lambda: factory.from_profileset(metas, model_overrides=({},)), "model_overrides", "list", "tuple"),
        (lambda: factory.get_override_models(None, {}, 3), "model_overrides", "list", "NoneType"),
        (lambda: factory.get_inferred_models({}, True), "num_rows", "int", "bool"),
        (lambda: factory.get_default_model([], 3), "metas_dict", "dict", "list"),
        (lambda: factory._use_drawlearner(categorical("c", 3), 3.0), "num_rows", "int", "float"),
        (lambda: ModelFactory._meta_dict_deletion((), {}), "models", "list", "tuple"),
    ]:
        with pytest.raises(TypeError, match=TYPE_ERROR.format(arg, expected, got)):
            call()
    with pytest.raises(TypeError) as err:
        ModelFactory(default_model_kwargs={"columns": ["y"]}).from_profileset(metas)
    assert str(err.value) == "function() got multiple values for keyword argument 'columns'"


def test_a_table_fits_and_samples_through_the_factory_and_the_collection():
    rows = 120
    rng = np.random.default_rng(4)
    score = rng.normal(size=rows)
    score[rng.random(rows) < 0.1] = np.nan
    frame = pd.DataFrame(
        {
            "row": np.arange(rows) * 2 + 10,
            "code": np.array([f"c{i}" for i in range(30)], dtype=object)[rng.integers(0, 30, rows)],
            "score": score,
            "flag": rng.random(rows) < 0.4,
            "countdown": np.arange(rows)[::-1] + 1,
        }
    )
    frameport = PandasDataInterface(frame)
    profileset = MetaCollection.from_frameport(frameport)
    collection_ = ModelFactory().build_learnerset(profileset=profileset, model_overrides=None)
    assert kinds(collection_.models) == [
        ("EnumerationModel", ["row"]),
        ("SamplingModel", ["code"]),
        ("EnumerationModel", ["countdown"]),
        ("DeepTableModel", ["score", "flag"]),
    ]
    forward = TransformerCollection.from_profileset(profileset)
    dataset = frameport.get_tf_dataset(profileset, 40).repeat().map(forward).prefetch(2)
    collection_.fit(data=dataset, epochs=1, steps_per_epoch=2, callbacks=[], verbose=0)
    deep = collection_.models[-1]
    assert int(deep.optimizer.iterations) == 2

    drawn, again = collection_.sample(50, 9), collection_.sample(50, 9)
    assert list(drawn) == ["row", "code", "countdown", "score", "score_missing_values", "flag"]
    for name, values in drawn.items():
        assert values.shape == (50,)
        np.testing.assert_array_equal(values, again[name])
    assert drawn["row"].numpy().tolist() == list(range(10, 110, 2))
    assert drawn["countdown"].numpy().tolist() == list(range(120, 70, -1))
    assert set(drawn["code"].numpy()) <= set(range(1, 31))
