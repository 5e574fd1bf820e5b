// MaskCollection: masks keyed by their tuple of columns, applied in order;
// builds masks from a mask configuration list.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Neighbours, imported in the module's init.
struct Neighbours {
    py::object SynthesizerConfig, get_registry, Mask, ValidationError;
};
const Neighbours *nb = nullptr;

py::object store(py::handle self, py::handle masks) {
    py::dict keyed;
    for (py::handle mask : masks) keyed[py::tuple(mask.attr("columns"))] = mask;
    self.attr("masks") = keyed;
    return py::none();
}

py::object run(py::handle self, py::handle data, const char *operation) {
    py::object current = py::reinterpret_borrow<py::object>(data);
    py::dict masks = self.attr("masks");
    for (auto item : masks) current = item.second.attr(operation)(current);
    return current;
}

// The flat entries of a mask configuration list, as the train section of a
// configuration hands them back.
py::object flat_entries(py::handle config) {
    py::dict train;
    train["masks"] = config;
    return nb->SynthesizerConfig(py::arg("train") = train).attr("get_train_kwargs")()[py::str("masks")];
}

// Builds the mask of one flat entry, consuming its "type" and "columns".
py::object build_mask(py::handle registry, py::handle entry) {
    py::object type = entry.attr("pop")("type");
    py::object mask_cls;
    if (PyUnicode_Check(type.ptr())) {
        mask_cls = registry[type];
    } else if (PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), nb->Mask.ptr()) == 1) {
        mask_cls = type;
    } else {
        // A configuration names a mask; it never hands over a callable to run.
        br::raise_type_error(std::string("Mask type must be the name of a Mask subclass or a Mask subclass, got ") +
                             br::type_name(type));
    }
    py::object columns = entry.attr("pop")("columns");
    py::dict kw;
    kw["columns"] = columns;
    for (auto item : py::reinterpret_borrow<py::object>(entry).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        kw[pair[0]] = pair[1];
    }
    return mask_cls(**kw);
}

py::object from_config(const br::Args &a) {
    py::handle cls = a[0];
    py::object entries = flat_entries(a[1]);
    if (!entries.is_none()) entries = br::check_result(entries, &PyList_Type, "list");
    py::iterator it = py::iter(entries);  // None: "'NoneType' object is not iterable"

    py::object registry = nb->get_registry(nb->Mask);
    py::list masks;
    for (; it != py::iterator::sentinel(); ++it) masks.append(build_mask(registry, *it));
    return cls(py::arg("masks") = masks);
}

// ------------------------------------------------------------------ checks

// The problems of a validation error in one line: each field and its problem
// (never the values: a mask's settings hold its keys).
std::string problems(py::handle error) {
    std::string out;
    for (py::handle item : error.attr("errors")()) {
        std::string where;
        for (py::handle part : br::get_key(item, "loc"))
            if (br::str(part) != "__root__") where += (where.empty() ? "" : ".") + br::str(part);
        if (!out.empty()) out += "; ";
        out += (where.empty() ? "" : where + ": ") + br::str(br::get_key(item, "msg"));
    }
    return out;
}

std::string quoted(py::handle value) { return br::repr(value); }

// Whether a class masks values: the base's `_mask` only refuses them.
bool masks_values(py::handle cls) { return !cls.attr("_mask").is(nb->Mask.attr("_mask")); }

// The secret text settings (keys, tweaks, salts, hashing seeds: the text
// fields a mask keeps out of its repr) of an entry must be given as text.  A
// YAML reader makes numbers of an unquoted 0x1f or 0123 and a boolean of
// true, which the record would turn into other text (another key) without a
// word; the message says to quote it and, as every message here, leaves the
// value out.
void check_secret_texts(py::handle cls, py::handle entry, const std::string &name) {
    py::dict fields = cls.attr("__fields__");
    for (auto item : py::reinterpret_borrow<py::object>(entry).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::handle setting = pair[0], value = pair[1];
        if (!fields.contains(setting)) continue;
        py::object field = fields[setting];
        py::object type = field.attr("type_");
        if (br::truthy(field.attr("field_info").attr("repr")) || !PyType_Check(type.ptr()) ||
            PyObject_IsSubclass(type.ptr(), reinterpret_cast<PyObject *>(&PyUnicode_Type)) != 1)
            continue;
        const std::string where = name + ": " + br::str(setting);
        if (PyUnicode_Check(value.ptr())) {
            // Keys are used as their UTF-8 bytes.
            if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) == nullptr) {
                PyErr_Clear();
                br::raise_value_error(where + ": must be UTF-8 text; it holds a lone surrogate");
            }
        } else if (value.is_none()) {
            // None stands for "no such setting" only where that is the default.
            if (br::truthy(field.attr("allow_none")) &&
                (!field.attr("default").is_none() || !field.attr("default_factory").is_none()))
                br::raise_value_error(where + ": must be text, got null; leave the setting out for its default");
        } else {
            br::raise_value_error(where + ": must be text, got " + br::type_name(value) +
                                  "; write it in quotes, so that it is kept exactly as written");
        }
    }
}

// The names of the mask types a configuration can name, sorted.
std::string mask_types(py::handle registry) {
    std::string known;
    for (py::handle key : br::builtin("sorted")(registry))
        if (masks_values(registry[key])) known += (known.empty() ? "" : ", ") + br::str(key);
    return known;
}

// Checks one flat entry: a known mask type, settings the mask takes (secrets
// given as text, and none on which masking would fail), and (when `columns`
// is not None) only columns among them.  Raises ValueError.
void check_entry(py::handle registry, py::handle entry, std::size_t position, py::handle columns) {
    std::string name = "mask entry " + std::to_string(position);
    py::object type = entry.attr("get")("type");
    py::object cls;
    if (!br::truthy(entry.attr("__contains__")("type"))) br::raise_value_error(name + " has no 'type'");
    if (PyUnicode_Check(type.ptr())) {
        if (!br::truthy(registry.attr("__contains__")(type)))
            br::raise_value_error(name + ": unknown mask type " + quoted(type) + " (the mask types are " +
                                  mask_types(registry) + ")");
        cls = registry[type];
    } else if (PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), nb->Mask.ptr()) == 1) {
        cls = type;
    } else {
        br::raise_value_error(name + ": 'type' must name a mask class, got " + br::type_name(type));
    }
    const std::string type_name = br::str(cls.attr("__name__"));
    // The base (or a class that keeps its `_mask`) would fail on the first value.
    if (!masks_values(cls))
        br::raise_value_error(name + ": " + type_name + " is not a mask type (the mask types are " +
                              mask_types(registry) + ")");
    name += " (" + type_name + ")";
    if (!br::truthy(entry.attr("__contains__")("columns"))) br::raise_value_error(name + " has no 'columns'");
    check_secret_texts(cls, entry, name);
    py::object mask;
    try {
        mask = build_mask(registry, entry);
    } catch (py::error_already_set &e) {
        if (!e.matches(nb->ValidationError)) throw;
        br::raise_value_error(name + ": " + problems(e.value()));
    }
    // What else the settings tell before a value is masked: the mask's own
    // knowledge of the settings on which masking would fail.
    py::object check_settings = py::getattr(mask, "_check_settings", py::none());
    if (!check_settings.is_none()) {
        try {
            check_settings();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            br::raise_value_error(name + ": " + br::str(e.value()));
        }
    }
    if (columns.is_none()) return;
    py::list named = py::list(mask.attr("columns"));
    for (py::handle column : mask.attr("exogenous_cols")) named.append(column);
    for (py::handle column : named)
        if (!br::truthy(columns.attr("__contains__")(column)))
            br::raise_value_error(name + " names the column " + quoted(column) + ", which the table does not have");
}

py::object check_config(const br::Args &a) {
    py::handle config = a[1];
    py::object columns = a.is_none(2) ? py::object(py::none()) : br::builtin("set")(a[2]);
    if (!PyList_Check(config.ptr()))
        br::raise_value_error(std::string("the mask configuration must be a list of mask entries, got ") +
                              br::type_name(config));
    py::object entries;
    try {
        entries = flat_entries(config);
    } catch (py::error_already_set &e) {
        if (!e.matches(nb->ValidationError)) throw;
        std::string text;
        for (py::handle item : e.value().attr("errors")())
            text += (text.empty() ? "" : "; ") + br::str(br::get_key(item, "msg"));
        br::raise_value_error(text);
    }
    // Building a mask may reseed the interpreter's generator (the date-shift
    // mask does); a check leaves it as it was.
    static br::Lazy getstate("random", "getstate"), setstate("random", "setstate");
    py::object state = getstate();
    py::object registry = nb->get_registry(nb->Mask);
    std::size_t position = 0;
    try {
        for (py::handle entry : entries) check_entry(registry, entry, position++, columns);
    } catch (...) {
        setstate(state);
        throw;
    }
    setstate(state);
    return py::none();
}

}  // namespace

VANTOREL_MODULE(veilset, m) {
    nb = new Neighbours{py::module_::import("vantorel3.schema").attr("SynthesizerConfig"),
                        py::module_::import("vantorel3.utils.typehelpers").attr("get_registry"),
                        py::module_::import("vantorel3.mask.mask").attr("Mask"),
                        py::module_::import("pydantic").attr("ValidationError")};
    br::Module mod(m);
    br::ClassBuilder b(mod, "MaskCollection", py::tuple());
    b.doc("Class for storing and calling sequential methods with a collection of masks.");
    b.method("__init__", {"self", br::arg("masks").is(&PyList_Type)},
             [](const br::Args &a) -> py::object { return store(a[0], a[1]); });
    b.method("transform", {"self", "data"}, [](const br::Args &a) -> py::object { return run(a[0], a[1], "transform"); },
             "Applies every mask's transform in order and returns the last result.");
    b.method("inverse_transform", {"self", "data"},
             [](const br::Args &a) -> py::object { return run(a[0], a[1], "inverse_transform"); },
             "Applies every mask's inverse_transform, in the same order as transform.");
    b.classmethod("from_config", {"cls", br::arg("config").is(&PyList_Type)}, from_config,
                  "Builds a collection from a mask configuration list.");
    b.classmethod("check_config", {"cls", "config", br::arg("columns").def_none()}, check_config,
                  "Checks a mask configuration list without keeping a mask: every entry must name a known mask\n"
                  "type, with settings that the mask takes (secrets given as text, none on which masking would\n"
                  "fail) and, when `columns` is given, only columns among them.  A problem raises ValueError\n"
                  "naming the entry and the setting, never a secret; the interpreter's random state is left as\n"
                  "it was.");
    b.build();
}
