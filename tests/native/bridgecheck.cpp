// Native objects used by the bridge tests: a function with every kind of
// parameter, a Keras layer, a pydantic model, a Mapping, an ABC and a pair
// of modules that import each other.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(bridgecheck, m) {
    br::Module mod(m);

    // The arguments come back in declaration order. Slot 2 holds what varargs collects and slot 5
    // holds what varkw collects.
    mod.def("bind",
            {"a", br::arg("b").def(py::int_(2)), br::varargs(), br::arg("c").kw_only(),
             br::arg("d").kw_only().def(py::none()), br::varkw()},
            [](const br::Args &a) -> py::object {
                return py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5]);
            },
            "Returns its bound arguments.");
    // `text` and `count` are type-checked. `items` may be a list or None and defaults to None.
    mod.def("typed",
            {br::arg("text").is(&PyUnicode_Type), br::arg("count").is(&PyLong_Type),
             br::arg("items").is_optional(&PyList_Type).def_none()},
            [](const br::Args &a) -> py::object { return py::make_tuple(a[0], a[1], a[2]); });
    mod.def("result_list", {"value"}, [](const br::Args &a) -> py::object {
        // The result is checked against list before it is returned.
        return br::check_result(py::reinterpret_borrow<py::object>(a[0]), &PyList_Type, "list");
    });
    mod.def("checked", {"value"}, [](const br::Args &a) -> py::object {
        // The truth test runs only while assertions are enabled, so with them off any value
        // passes.
        if (br::assertions_enabled() && !a[0].cast<bool>()) br::raise_assertion("value must be true");
        return py::none();
    });

    // A Keras layer that adds a constant.
    py::object Layer = py::module_::import("tensorflow").attr("keras").attr("layers").attr("Layer");
    // The cell is captured by the methods below and dereferenced only when they run, so build()
    // must have filled it before any instance is created.
    br::ClassBuilder layer(mod, "AddConstant", py::make_tuple(Layer));
    auto layer_cls = layer.cls_cell();
    layer.doc("Adds a constant to its input.");
    layer.method("__init__", {"self", br::arg("constant").def(py::float_(1.0)), br::varkw()},
                 [layer_cls](const br::Args &a) -> py::object {
                     // Extra keyword arguments are passed on to the base Layer's __init__.
                     br::super_attr(*layer_cls, a[0], "__init__")(**a[2]);
                     a[0].attr("constant") = a[1];
                     return py::none();
                 });
    layer.method("call", {"self", "inputs"}, [](const br::Args &a) -> py::object {
        return a[1] + a[0].attr("constant");
    });
    layer.method("get_config", {"self"}, [layer_cls](const br::Args &a) -> py::object {
        // The parent's config is extended with `constant`, so the layer's config includes its own
        // argument.
        py::dict config = br::super_attr(*layer_cls, a[0], "get_config")();
        config["constant"] = a[0].attr("constant");
        return config;
    });
    layer.build();

    // A pydantic model that validates on assignment through a native validator.
    py::module_ pydantic = py::module_::import("pydantic");
    py::module_ builtins = py::module_::import("builtins");
    br::ClassBuilder config(mod, "Config", py::make_tuple());
    config.attr("validate_assignment", py::bool_(true));
    py::object Config = config.build();
    py::delattr(m, "Config");
    br::ClassBuilder model(mod, "Interval", py::make_tuple(pydantic.attr("BaseModel")));
    model.annotation("low", builtins.attr("float"));
    model.annotation("high", builtins.attr("float"));
    // `high` defaults to 1.0, while `low` has no default.
    model.attr("high", py::float_(1.0));
    model.attr("Config", Config);
    // `values` holds the fields already validated. If `low` is absent, for example because its own
    // validation failed, the check is skipped. Interval(low=2, high=1) fails here.
    py::object check_high = model.function("check_high", {"cls", "value", "values"}, [](const br::Args &a) -> py::object {
        py::dict values = py::reinterpret_borrow<py::dict>(a[2]);
        if (values.contains("low") && a[1].cast<double>() < values["low"].cast<double>())
            br::raise_value_error("high must not be below low");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    model.attr("check_high", pydantic.attr("validator")("high")(check_high));
    // The width check runs on the whole model after the field validators. low=0 with high=150
    // fails, while a width of exactly 100 passes.
    py::object check_width = model.function("check_width", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::dict values = py::reinterpret_borrow<py::dict>(a[1]);
        if (values.contains("low") && values.contains("high") &&
            values["high"].cast<double>() - values["low"].cast<double>() > 100.0)
            br::raise_value_error("interval wider than 100");
        return values;
    });
    model.attr("check_width", pydantic.attr("root_validator")(check_width));
    model.build();

    // A read-only Mapping over a dict.
    py::object typing = py::module_::import("typing");
    // Subclassing typing's Mapping[str, int] supplies keys, items, get and `in` on top of the
    // three methods below.
    br::ClassBuilder mapping(mod, "Table", py::make_tuple(typing.attr("Mapping")[py::make_tuple(builtins.attr("str"), builtins.attr("int"))]));
    mapping.method("__init__", {"self", "data"}, [](const br::Args &a) -> py::object {
        // dict() makes a new dict, so later changes to the caller's mapping do not show through.
        a[0].attr("_data") = py::dict(py::reinterpret_borrow<py::object>(a[1]));
        return py::none();
    });
    // Keys that are not str are rejected by the argument check before any lookup.
    mapping.method("__getitem__", {"self", br::arg("key").is(&PyUnicode_Type)},
                   [](const br::Args &a) -> py::object { return a[0].attr("_data")[a[1]]; });
    mapping.method("__iter__", {"self"}, [](const br::Args &a) -> py::object { return a[0].attr("_data").attr("__iter__")(); });
    mapping.method("__len__", {"self"}, [](const br::Args &a) -> py::object { return py::int_(py::len(a[0].attr("_data"))); });
    mapping.build();

    // An abstract base and two memoised statistics.
    py::object ABC = py::module_::import("abc").attr("ABC");
    br::ClassBuilder base(mod, "Base", py::make_tuple(ABC));
    // Base cannot be instantiated until a subclass defines name, as Concrete does.
    base.abstract("name", {"self"});
    base.memoised("square", {"self", "x"}, [](const br::Args &a) -> py::object {
        a[0].attr("calls") = py::object(a[0].attr("calls")) + py::int_(1);
        return py::list(py::make_tuple(a[1] * a[1]));
    });
    base.memoised("boxed", {"self", "x"}, [](const br::Args &a) -> py::object { return py::list(py::make_tuple(a[1])); });
    base.attr("calls", py::int_(0));
    py::object Base = base.build();
    br::ClassBuilder concrete(mod, "Concrete", py::make_tuple(Base));
    concrete.method("name", {"self"}, [](const br::Args &) -> py::object { return py::str("concrete"); });
    concrete.build();

    // A generic class and a subclass of the functional model.
    py::object T = typing.attr("TypeVar")("T");
    br::ClassBuilder box(mod, "Box", py::make_tuple(typing.attr("Generic")[T]));
    box.method("__init__", {"self", "item"}, [](const br::Args &a) -> py::object {
        a[0].attr("item") = a[1];
        return py::none();
    });
    box.build();

    py::object Functional = py::module_::import("keras.src.engine.functional").attr("Functional");
    br::ClassBuilder twice(mod, "Twice", py::make_tuple(Functional));
    auto twice_cls = twice.cls_cell();
    twice.method("__init__", {"self", br::arg("width").def(py::int_(2)), br::varkw()},
                 [twice_cls](const br::Args &a) -> py::object {
                     py::object keras = py::module_::import("tensorflow").attr("keras");
                     // The model takes inputs of shape (width,) and multiplies them by 2.
                     py::object inputs = keras.attr("Input")(py::make_tuple(a[1]));
                     py::object outputs = keras.attr("layers").attr("Rescaling")(2.0)(inputs);
                     // The built input and output tensors, plus any extra keywords, go to
                     // Functional's __init__.
                     br::super_attr(*twice_cls, a[0], "__init__")(inputs, outputs, **a[2]);
                     return py::none();
                 });
    twice.build();

    // This module imports its partner, which imports this one back.
    m.attr("partner") = py::module_::import("native.bridgepartner");
}
