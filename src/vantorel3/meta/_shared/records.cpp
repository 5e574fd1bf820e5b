// The plumbing of the validated records of the column metadata.
#include "vantorel3/meta/_shared/records.hpp"

#include <cmath>
#include <vector>

namespace vantorel::meta {

// Bounds for a list field. A negative max_items leaves the upper bound out, so items(2) gives
// {"min_items": 2} while items(1, 1) gives both bounds of 1.
py::dict items(int min_items, int max_items) {
    py::dict d;
    d["min_items"] = min_items;
    if (max_items >= 0) d["max_items"] = max_items;
    return d;
}

py::object make_config(py::handle base, py::handle own_function,
                       std::initializer_list<std::pair<const char *, const char *>> aliases, py::dict extra) {
    py::dict fields, alias_to_fields;
    // Each pair is (field, alias). fields maps "observed_dtype_" to "observed_dtype" for
    // pydantic's aliasing, and alias_to_fields maps it back for the name translation done in
    // Meta.__setattr__.
    for (auto &p : aliases) {
        fields[p.first] = p.second;
        alias_to_fields[p.second] = p.first;
    }
    extra["fields"] = fields;
    extra["alias_to_fields"] = alias_to_fields;
    // A null base starts from an empty tuple. Otherwise the base's keep_untouched is extended, so
    // a subclass keeps every type its base kept out of the fields. Only the type of own_function
    // is added, so any one native function of the class serves.
    py::object inherited = base ? py::object(base.attr("__config__").attr("keep_untouched")) : py::object(py::tuple());
    extra["keep_untouched"] = inherited + py::make_tuple(py::type::of(own_function));
    // Called with the name "Config", no bases and extra as its attributes.
    return br::type_object()(py::str("Config"), py::tuple(), extra);
}

void lazy_property(br::ClassBuilder &b, const char *pub, const char *field_name) {
    std::string message = std::string(pub) + " is a required property, but has not been set yet.";
    std::string f = field_name;
    // The property reads field_name under the public name pub, so observed_dtype reads
    // observed_dtype_. It raises the message above while the field is still None.
    b.property(pub, [f, message](const br::Args &a) -> py::object {
        py::object v = a[0].attr(f.c_str());
        if (v.is_none()) br::raise_value_error(message);
        return v;
    });
}

py::object lazy_setter(br::ClassBuilder &b, const char *pub, const char *field_name, bool list_only) {
    std::string name = std::string("set_") + pub;
    std::string f = field_name;
    // With list_only the single parameter is declared with the list type; otherwise any value is
    // accepted.
    br::Param p = list_only ? br::arg(pub).is(&PyList_Type) : br::arg(pub);
    return b.method(name.c_str(), {"self", std::move(p)}, [f](const br::Args &a) -> py::object {
        // The write goes through the record's own __setattr__. With validate_assignment set in the
        // configs, the value is validated like any attribute assignment.
        py::setattr(a[0], f.c_str(), a[1]);
        return py::none();
    });
}

py::object lazy_field(br::ClassBuilder &b, const char *pub, const char *field_name, bool list_only) {
    lazy_property(b, pub, field_name);
    return lazy_setter(b, pub, field_name, list_only);
}

void from_dict_method(br::ClassBuilder &b, std::initializer_list<const char *> keys) {
    std::vector<std::string> names(keys.begin(), keys.end());
    auto cls = b.cls_cell();
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type)}, [cls, names](const br::Args &a) -> py::object {
        static br::Lazy check("vantorel3.utils.typehelpers", "assert_dict_is_config_for_class");
        // The dict is checked against cls, in the order (d, cls), before any key is read.
        check(a[1], a[0]);
        py::dict kw;
        // Keys are public names passed as keywords. The object called is the one held in the class
        // cell, not the cls argument, so a subclass that inherits this from_dict still builds this
        // class.
        for (const auto &key : names) kw[key.c_str()] = br::get_key(a[1], key.c_str());
        return (*cls)(**kw);
    });
}

void get_config_method(br::ClassBuilder &b, std::initializer_list<const char *> attributes) {
    std::vector<std::string> names(attributes.begin(), attributes.end());
    auto cls = b.cls_cell();
    b.method("get_config", {"self"}, [cls, names](const br::Args &a) -> py::object {
        py::handle self = a[0];
        py::dict d = br::super_attr(*cls, self, "get_config")();
        // Each attribute is read under its public name, so an unset lazily filled field raises
        // here.
        for (const auto &name : names) d[name.c_str()] = self.attr(name.c_str());
        return d;
    });
}

py::object frequency_sum_check(br::ClassBuilder &b, std::string kind) {
    return b.function("freqs_sum_to_one", {"cls", "values"}, [kind](const br::Args &a) -> py::object {
        py::object values = py::reinterpret_borrow<py::object>(a[1]);
        // With assertions disabled, values pass unchecked.
        if (!br::assertions_enabled()) return values;
        py::object freqs = values.attr("get")("frequencies_");
        if (freqs.is_none()) return values;
        double s = 0.0;
        for (auto f : freqs) {
            // PyFloat_AsDouble also converts ints. Any item it cannot convert leaves a Python
            // error, which is rethrown.
            s += PyFloat_AsDouble(f.ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        // The negated comparison makes a NaN sum fail too. For example, [0.5, 0.5] sums to 1.0 and
        // passes, [0.5, 0.4] gives 0.9 and raises, and an empty list sums to 0 and raises.
        if (!(std::fabs(s - 1.0) < 1e-7))
            br::raise_assertion("frequencies used to create " + kind + " '" + br::str(values.attr("get")("name")) +
                                "' do not sum to 1");
        return values;
    });
}

py::object frameport_annotation() {
    try {
        return py::module_::import("vantorel3.frameport.frameport").attr("DataInterface");
    } catch (py::error_already_set &e) {
        // Only an import failure or a missing attribute falls back to the name string; any other
        // error propagates.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    return py::str("DataInterface");
}

}  // namespace vantorel::meta
