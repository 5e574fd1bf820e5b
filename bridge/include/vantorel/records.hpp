// Helpers shared by the validated records (pydantic 1.x models) of the
// column metadata: fields, configurations, lazily filled fields, config
// rebuilding and the frequency check.
#pragma once

#include <vantorel/bridge.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace vantorel::records {

namespace py = pybind11;
namespace br = vantorel::bridge;

// The `type` built-in.
py::object type_object();
// A built-in by name.
py::object builtin(const char *name);
// pydantic.Field(default, description=..., **extra).
py::object field(py::object dflt, const char *description, py::dict extra = py::dict());
// {"min_items": min_items[, "max_items": max_items]}.
py::dict items(int min_items, int max_items = -1);
// d[key], with the mapping's own error for a missing key.
py::object get_key(py::handle d, const char *key);

// The record's configuration: the field-to-alias maps of every lazily filled
// field, and native functions kept out of the fields.
py::object make_config(py::handle Meta, py::handle own_function,
                       std::initializer_list<std::pair<const char *, const char *>> aliases,
                       py::dict extra = py::dict());

// A read-only property over a lazily filled field that refuses an unset value.
void lazy_property(br::ClassBuilder &b, const char *pub, const char *field_name);
// set_<pub>: a validated assignment of the field.
py::object lazy_setter(br::ClassBuilder &b, const char *pub, const char *field_name, bool list_only);

// The common shape of from_dict: the tag check, then the keys in order.
py::object rebuild(py::handle cls, py::handle d, py::handle target, std::initializer_list<const char *> keys);

// Root check that the frequencies add up to one (an assertion).
py::object frequency_sum_check(br::ClassBuilder &b, std::string kind);
// pydantic.root_validator(skip_on_failure=True, allow_reuse=True)(fn).
py::object root_check(py::object fn);

}  // namespace vantorel::records
