// Helpers shared by the validated records of the column metadata.
#include "vantorel/records.hpp"

#include <cmath>

namespace vantorel::records {

py::object type_object() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type)); }

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object field(py::object dflt, const char *description, py::dict extra) {
    static br::Lazy Field("pydantic", "Field");
    if (description) extra["description"] = description;
    return Field(std::move(dflt), **extra);
}

py::dict items(int min_items, int max_items) {
    py::dict d;
    d["min_items"] = min_items;
    if (max_items >= 0) d["max_items"] = max_items;
    return d;
}

py::object get_key(py::handle d, const char *key) {
    PyObject *v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// The record's configuration: the field-to-alias maps of every lazily filled
// field, and this module's functions kept out of the fields.
py::object make_config(py::handle Meta, py::handle own_function,
                       std::initializer_list<std::pair<const char *, const char *>> aliases,
                       py::dict extra) {
    py::dict fields, alias_to_fields;
    for (auto &p : aliases) {
        fields[p.first] = p.second;
        alias_to_fields[p.second] = p.first;
    }
    extra["fields"] = fields;
    extra["alias_to_fields"] = alias_to_fields;
    extra["keep_untouched"] =
        py::object(Meta.attr("__config__").attr("keep_untouched")) + py::make_tuple(py::type::of(own_function));
    return type_object()(py::str("Config"), py::tuple(), extra);
}

// A read-only property over a lazily filled field that refuses an unset value.
void lazy_property(br::ClassBuilder &b, const char *pub, const char *field_name) {
    std::string message = std::string(pub) + " is a required property, but has not been set yet.";
    std::string f = field_name;
    b.property(pub, [f, message](const br::Args &a) -> py::object {
        py::object v = a[0].attr(f.c_str());
        if (v.is_none()) br::raise_value_error(message);
        return v;
    });
}

// set_<pub>: a validated assignment of the field.
py::object lazy_setter(br::ClassBuilder &b, const char *pub, const char *field_name, bool list_only) {
    std::string name = std::string("set_") + pub;
    std::string f = field_name;
    br::Param p = list_only ? br::arg(pub).is(&PyList_Type) : br::arg(pub);
    return b.method(name.c_str(), {"self", std::move(p)}, [f](const br::Args &a) -> py::object {
        py::setattr(a[0], f.c_str(), a[1]);
        return py::none();
    });
}

// The common shape of from_dict: the tag check, then the keys in order.
py::object rebuild(py::handle cls, py::handle d, py::handle target, std::initializer_list<const char *> keys) {
    static br::Lazy check("vantorel3.utils", "assert_dict_is_config_for_class");
    check(d, cls);
    py::dict kw;
    for (const char *key : keys) kw[key] = get_key(d, key);
    return py::reinterpret_borrow<py::object>(target)(**kw);
}

// Root check that the frequencies add up to one (an assertion).
py::object frequency_sum_check(br::ClassBuilder &b, std::string kind) {
    return b.function("freqs_sum_to_one", {"cls", "values"}, [kind](const br::Args &a) -> py::object {
        py::object values = py::reinterpret_borrow<py::object>(a[1]);
        if (!br::assertions_enabled()) return values;
        py::object freqs = values.attr("get")("frequencies_");
        if (freqs.is_none()) return values;
        double s = 0.0;
        for (auto f : freqs) {
            s += PyFloat_AsDouble(f.ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (!(std::fabs(s - 1.0) < 1e-7))
            br::raise_assertion("frequencies used to create " + kind + " '" + br::str(values.attr("get")("name")) +
                                "' do not sum to 1");
        return values;
    });
}

py::object root_check(py::object fn) {
    static br::Lazy root_validator("pydantic", "root_validator");
    return root_validator(py::arg("skip_on_failure") = true, py::arg("allow_reuse") = true)(fn);
}


}  // namespace vantorel::records
