// The meta of a date or timestamp column: its unix timestamp as a continuous
// meta and its calendar parts as categorical or constant metas.
#include <vantorel/bridge.hpp>

#include <cmath>
#include <string>
#include <utility>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

py::object type_object() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type)); }

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object field(py::object dflt, const char *description, py::dict extra = py::dict()) {
    static br::Lazy Field("pydantic", "Field");
    if (description) extra["description"] = description;
    return Field(std::move(dflt), **extra);
}

py::dict items(int min_items, int max_items = -1) {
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
                       py::dict extra = py::dict()) {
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

}  // namespace

namespace {

struct PartRange {
    const char *field;
    long low, high;
    const char *prefix;
};

const PartRange kRanges[] = {
    {"hour_meta", 0, 23, "Categories used to create hour_meta of datetime meta not within allowed range of 0-23: "},
    {"dow_meta_", 0, 7, "Categories used to create dow_meta not within allowed range of 0-7: "},
    {"day_meta_", 1, 31, "Categories used to create day_meta not within allowed range of 1-31: "},
    {"month_meta_", 1, 12, "Categories used to create month_meta not within allowed range of 1-12: "},
};

}  // namespace

VANTOREL_MODULE(calendarprofile, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    py::object Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    py::object MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    py::object AffineMeta = py::module_::import("vantorel3.meta.metas.numericprofile").attr("AffineMeta");
    py::object CategoricalMeta = py::module_::import("vantorel3.meta.metas.labelprofile").attr("CategoricalMeta");
    py::object ConstantMeta = py::module_::import("vantorel3.meta.metas.fixedprofile").attr("ConstantMeta");
    m.attr("Meta") = Meta;
    m.attr("MissingValueMeta") = MissingValueMeta;
    m.attr("AffineMeta") = AffineMeta;
    m.attr("CategoricalMeta") = CategoricalMeta;
    m.attr("ConstantMeta") = ConstantMeta;
    py::object Optional = typing.attr("Optional");
    py::object Part = Optional[typing.attr("Union")[py::make_tuple(CategoricalMeta, ConstantMeta)]];

    br::ClassBuilder b(mod, "DatetimeMeta", py::make_tuple(Meta));
    auto cls_cell = b.cls_cell();
    b.doc("Meta class to store information about date and timestamp columns.\n"
          "\n"
          "Attributes:\n"
          "    unix_meta: the meta of the column as a unix timestamp.\n"
          "    hour_meta, dow_meta, day_meta, month_meta, year_meta: the metas of its calendar parts.\n"
          "    nature: the nature of the column, must be continuous.\n"
          "    gapprofile: the meta for the missing value indicator.");
    b.annotation("nature", typing.attr("Literal")[Nature.attr("CONTINUOUS")]);
    b.attr("nature", Nature.attr("CONTINUOUS"));
    b.annotation("unix_meta_", Optional[AffineMeta]);
    b.attr("unix_meta_", field(py::none(), "Meta object containing metadata regarding the unix timestamp"));
    b.annotation("hour_meta", Part);
    b.attr("hour_meta", field(py::none(), "Meta object containing metadata regarding the hour portion of the timestamp"));
    b.annotation("dow_meta_", Part);
    b.attr("dow_meta_",
           field(py::none(), "Meta object containing metadata regarding the day-of-week portion of the timestamp"));
    b.annotation("day_meta_", Part);
    b.attr("day_meta_",
           field(py::none(), "Meta object containing metadata regarding the day of month portion of the timestamp"));
    b.annotation("month_meta_", Part);
    b.attr("month_meta_", field(py::none(), "Meta object containing metadata regarding the month portion of the timestamp"));
    b.annotation("year_meta_", Part);
    b.attr("year_meta_", field(py::none(), "Meta object containing metadata regarding the year portion of the timestamp"));

    py::object setter;
    for (const char *part : {"unix_meta", "dow_meta", "day_meta", "month_meta", "year_meta"}) {
        std::string f = std::string(part) + "_";
        lazy_property(b, part, f.c_str());
        setter = lazy_setter(b, part, f.c_str(), false);
    }

    py::object range_check = b.function(
        "check_categories_are_within_allowed_limits", {"cls", "values"}, [](const br::Args &a) -> py::object {
            py::object values = py::reinterpret_borrow<py::object>(a[1]);
            if (!br::assertions_enabled()) return values;
            for (const auto &r : kRanges) {
                py::object part = values.attr("get")(r.field);
                if (part.is_none()) continue;
                py::object cats = part.attr("categories_");
                if (cats.is_none()) continue;
                py::set distinct(cats);
                py::set allowed;
                for (long v = r.low; v <= r.high; ++v) allowed.add(py::int_(v));
                if (!distinct.attr("issubset")(allowed).cast<bool>())
                    br::raise_assertion(std::string(r.prefix) + br::repr(distinct));
            }
            return values;
        });
    b.attr("check_categories_are_within_allowed_limits", root_check(range_check));

    b.method("get_config", {"self"}, [cls_cell](const br::Args &a) -> py::object {
        py::dict d = br::super_attr(*cls_cell, a[0], "get_config")();
        d["unix_meta"] = a[0].attr("unix_meta").attr("get_config")();
        py::object hour = a[0].attr("hour_meta");
        d["hour_meta"] = hour.is_none() ? py::object(py::none()) : py::object(hour.attr("get_config")());
        for (const char *part : {"dow_meta", "day_meta", "month_meta", "year_meta"})
            d[part] = a[0].attr(part).attr("get_config")();
        return d;
    });
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type)}, [cls_cell](const br::Args &a) -> py::object {
        return rebuild(a[0], a[1], *cls_cell,
                       {"name", "observed_dtype", "unix_meta", "hour_meta", "dow_meta", "day_meta", "month_meta",
                        "year_meta", "gapprofile"});
    });
    py::dict extra;
    extra["smart_union"] = true;
    b.attr("Config", make_config(Meta, setter,
                                 {{"observed_dtype_", "observed_dtype"},
                                  {"unix_meta_", "unix_meta"},
                                  {"dow_meta_", "dow_meta"},
                                  {"day_meta_", "day_meta"},
                                  {"month_meta_", "month_meta"},
                                  {"year_meta_", "year_meta"}},
                                 extra));

    py::object DatetimeMeta = b.build();
    DatetimeMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
}
