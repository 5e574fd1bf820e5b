// The validated record that describes one column of a table.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

using namespace vantorel::meta;

namespace {

// A value that stands for "no value": float NaN, NaT, pandas' NA.
bool is_missing_scalar(py::handle v) {
    // None is not a missing marker here, so None values go through ordinary equality in
    // same_value.
    if (v.is_none()) return false;
    // Containers are never missing scalars, which also keeps pandas.isna from producing an
    // elementwise result for them.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr())) return false;
    if (PyFloat_Check(v.ptr())) {
        double x = PyFloat_AS_DOUBLE(v.ptr());
        // NaN is the only float that is unequal to itself.
        return x != x;
    }
    static br::Lazy isna("pandas", "isna");
    py::object r = isna(v);
    // Only an exact True counts. Any other result of isna, such as an array, means not missing.
    return PyBool_Check(r.ptr()) && r.ptr() == Py_True;
}

// Equality of two config-like values in which missing markers equal
// themselves (NaN == NaN), so that a record equals its own copy.
bool same_value(py::handle a, py::handle b) {
    // Identity comes first, so the same object, pandas.NA included, is always equal to itself.
    if (a.ptr() == b.ptr()) return true;
    if (PyDict_Check(a.ptr()) && PyDict_Check(b.ptr())) {
        // Equal sizes plus every key of a being found in b means the key sets match. The values
        // are then compared recursively.
        if (PyDict_Size(a.ptr()) != PyDict_Size(b.ptr())) return false;
        for (auto item : py::reinterpret_borrow<py::dict>(a)) {
            PyObject *other = PyDict_GetItemWithError(b.ptr(), item.first.ptr());
            if (!other) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_value(item.second, other)) return false;
        }
        return true;
    }
    bool a_seq = PyList_Check(a.ptr()) || PyTuple_Check(a.ptr());
    bool b_seq = PyList_Check(b.ptr()) || PyTuple_Check(b.ptr());
    if (a_seq || b_seq) {
        // A list never equals a tuple, and a sequence never equals a non-sequence, even when the
        // items match.
        if (!(a_seq && b_seq) || Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
        py::sequence sa = py::reinterpret_borrow<py::sequence>(a), sb = py::reinterpret_borrow<py::sequence>(b);
        if (py::len(sa) != py::len(sb)) return false;
        for (size_t i = 0; i < py::len(sa); ++i)
            if (!same_value(sa[i], sb[i])) return false;
        return true;
    }
    static br::Lazy NA("pandas", "NA");
    // pandas.NA equals only itself, which the identity test already handled. Catching it here
    // keeps it out of rich comparison, where its truth value cannot be taken.
    if (a.ptr() == NA.get().ptr() || b.ptr() == NA.get().ptr()) return false;
    bool am = is_missing_scalar(a), bm = is_missing_scalar(b);
    // Missing values are equal only when both are missing and of the same type. Float NaN equals
    // float NaN, but NaN and NaT differ, and a missing value never equals a present one.
    if (am || bm) return am && bm && Py_TYPE(a.ptr()) == Py_TYPE(b.ptr());
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

VANTOREL_MODULE(meta, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::module_ pydantic = py::module_::import("pydantic");
    py::object ColumnType = py::module_::import("vantorel3.fieldkind").attr("ColumnType");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    m.attr("ColumnType") = ColumnType;
    m.attr("Nature") = Nature;
    py::object Optional = typing.attr("Optional");

    // The class derives from abc.ABC and pydantic BaseModel. The class cell lets the closures
    // below reach the built class for their super calls.
    br::ClassBuilder b(mod, "Meta", py::make_tuple(py::module_::import("abc").attr("ABC"), pydantic.attr("BaseModel")));
    auto cls_cell = b.cls_cell();
    b.doc("Base class for the meta information describing one column of a table.");

    // With an ellipsis default, name is required, and the constraint rejects an empty string.
    b.annotation("name", pydantic.attr("constr")(py::arg("min_length") = 1));
    b.attr("name", br::field(py::ellipsis(), "Name of the column referenced by the meta information."));
    b.annotation("observed_dtype_", Optional[ColumnType]);
    b.attr("observed_dtype_", br::field(py::none(), "Storage datatype of column"));
    b.annotation("nature", Nature);
    b.attr("nature", Nature.attr("CATEGORICAL"));
    // A string forward reference, resolved by update_forward_refs at the end or, when gapprofile
    // is the module being loaded, by that module.
    b.annotation("gapprofile", Optional[py::str("MissingValueMeta")]);
    b.attr("gapprofile", br::field(py::none(), "Optional meta object describing missing values in the column"));
    b.annotation("type", br::str_type());
    // A placeholder that __init_subclass__ replaces in every subclass.
    b.attr("type", py::str("Meta"));

    // Only the type of set_observed is used, as the native function type kept out of the fields in
    // Config.
    py::object set_observed = lazy_field(b, "observed_dtype", "observed_dtype_", false);

    // Every kind names itself in its `type` field, and accepts only that name.
    b.classmethod("__init_subclass__", {"cls", br::varkw()}, [cls_cell](const br::Args &a) -> py::object {
        // The base hook runs first, then the inherited "type" field is overwritten.
        br::super_attr(*cls_cell, a[0], "__init_subclass__")(**a[1]);
        static br::Lazy ModelField("pydantic.fields", "ModelField");
        static br::Lazy Literal("typing", "Literal");
        py::object cls = py::reinterpret_borrow<py::object>(a[0]);
        py::str name = cls.attr("__name__");
        // For example, class ConstantMeta gets a field type annotated Literal["ConstantMeta"] with
        // default "ConstantMeta", so input naming another kind fails validation for it.
        py::object f = ModelField.get().attr("infer")(
            py::arg("name") = "type", py::arg("value") = name, py::arg("annotation") = Literal.get()[name],
            py::arg("class_validators") = py::none(), py::arg("config") = cls.attr("__config__"));
        cls.attr("__fields__")["type"] = f;
        return py::none();
    });

    b.method("__setattr__", {"self", "key", "val"}, [cls_cell](const br::Args &a) -> py::object {
        py::object key = py::reinterpret_borrow<py::object>(a[1]);
        // Maps a public name to its field, so setting observed_dtype writes observed_dtype_. Keys
        // not in the map, or a mapping that is not a dict, leave the key unchanged.
        py::object mapping = py::type::of(a[0]).attr("__config__").attr("alias_to_fields");
        if (PyDict_Check(mapping.ptr())) {
            PyObject *field_name = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
            if (field_name) key = py::reinterpret_borrow<py::object>(field_name);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
        br::super_attr(*cls_cell, a[0], "__setattr__")(key, a[2]);
        return py::none();
    });

    b.method("__eq__", {"self", "other"}, [](const br::Args &a) -> py::object {
        static br::Lazy BaseModel("pydantic", "BaseModel");
        py::object mine = a[0].attr("dict")();
        // A non-pydantic other is compared as it is, so a record equals a plain dict that matches
        // its dict() form.
        py::object theirs = py::isinstance(a[1], BaseModel.get()) ? py::object(a[1].attr("dict")())
                                                                   : py::reinterpret_borrow<py::object>(a[1]);
        return py::bool_(same_value(mine, theirs));
    });

    b.classmethod("get_subclasses", {"cls"}, [](const br::Args &a) -> py::object {
        // __subclasses__ lists direct subclasses only, not deeper descendants.
        return py::tuple(a[0].attr("__subclasses__")());
    });

    b.classmethod("schema", {"cls"}, [cls_cell](const br::Args &a) -> py::object {
        py::dict schema = br::super_attr(*cls_cell, a[0], "schema")();
        py::dict props = schema["properties"];
        py::dict nature = props["nature"];
        nature["description"] = "Label referring to interpretation of column as categorical or continuous";
        return schema;
    });

    b.method("__str__", {"self"}, [](const br::Args &a) -> py::object {
        // For example, "age: ConstantMeta" for a ConstantMeta named age.
        std::string text = br::str(a[0].attr("name")) + ": " + std::string(py::str(py::type::of(a[0]).attr("__name__")));
        return py::str(text);
    });

    b.method("get_config", {"self"}, [](const br::Args &a) -> py::object {
        py::dict d;
        d["__class__"] = py::type::of(a[0]).attr("__name__");
        d["name"] = a[0].attr("name");
        // Read through the lazy property, so an unset observed dtype raises instead of being
        // written as None.
        d["observed_dtype"] = a[0].attr("observed_dtype");
        py::object gap = a[0].attr("gapprofile");
        // A nested gapprofile is serialised by its own get_config, or stored as None.
        d["gapprofile"] = gap.is_none() ? py::object(py::none()) : py::object(gap.attr("get_config")());
        return d;
    });

    py::object from_dict = b.function("from_dict", {"cls", br::arg("d").is(&PyDict_Type)},
                                      [](const br::Args &) -> py::object { br::raise_not_implemented(); });
    // A classmethod takes over the abstract flag of the function it wraps, so abc counts from_dict
    // among the abstract methods that subclasses must override.
    from_dict.attr("__isabstractmethod__") = true;
    b.attr("from_dict", py::reinterpret_steal<py::object>(PyClassMethod_New(from_dict.ptr())));

    py::dict config;
    config["validate_assignment"] = true;
    // Methods of native classes are functions too, never fields.
    b.attr("Config", make_config(py::handle(), set_observed, {{"observed_dtype_", "observed_dtype"}}, config));

    py::object Meta = b.build();

    // The missing-value kind refers back to this base: load it now that the
    // base exists.  When it is the module being loaded (it imported this
    // one), it completes the reference itself once its class is defined.
    py::module_ gap = py::module_::import("vantorel3.meta.metas.gapprofile");
    if (py::hasattr(gap, "MissingValueMeta")) {
        py::object MissingValueMeta = gap.attr("MissingValueMeta");
        m.attr("MissingValueMeta") = MissingValueMeta;
        Meta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
    }
}
