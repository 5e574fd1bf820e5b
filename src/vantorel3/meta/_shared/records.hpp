// What the meta modules share: the plumbing of the validated records
// (pydantic 1.x models) of the column metadata: list bounds, configurations,
// lazily filled fields, config rebuilding and the frequency check.
#pragma once

#include <vantorel/bridge.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace vantorel::meta {

namespace py = pybind11;
namespace br = vantorel::bridge;

// {"min_items": min_items[, "max_items": max_items]}.
py::dict items(int min_items, int max_items = -1);

// The record's configuration: the field-to-alias maps of every lazily filled
// field, and native functions kept out of the fields (those of `base`'s own
// configuration too, unless `base` is null), with the `extra` settings.
py::object make_config(py::handle base, py::handle own_function,
                       std::initializer_list<std::pair<const char *, const char *>> aliases,
                       py::dict extra = py::dict());

// A read-only property over a lazily filled field that refuses an unset value.
void lazy_property(br::ClassBuilder &b, const char *pub, const char *field_name);
// set_<pub>: a validated assignment of the field.
py::object lazy_setter(br::ClassBuilder &b, const char *pub, const char *field_name, bool list_only);

// A lazily filled field: its property and its set_<pub>; returns the setter.
py::object lazy_field(br::ClassBuilder &b, const char *pub, const char *field_name, bool list_only);

// The class method from_dict: the config's tag check, then the record
// rebuilt from these keys, in order.
void from_dict_method(br::ClassBuilder &b, std::initializer_list<const char *> keys);
// The method get_config: the base's config with these attributes added.
void get_config_method(br::ClassBuilder &b, std::initializer_list<const char *> attributes);

// Root check that the frequencies add up to one (an assertion).
py::object frequency_sum_check(br::ClassBuilder &b, std::string kind);

// The annotation of a data interface argument: the data interface class, or
// its name while the data interface cannot be loaded yet.
py::object frameport_annotation();

}  // namespace vantorel::meta
