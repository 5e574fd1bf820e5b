// ReplacementMask: replaces the text matching a regular expression, with one
// fixed text at every match or with a text drawn from a list at the first.
#include "vantorel3/mask/_shared/veilcommon.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Replacement {
    py::object pattern;      // pattern text (hook) or compiled pattern's `sub` (kernel)
    py::object replacement;  // a text, or the list of texts
    bool single = true;

    static Replacement of(py::handle self, bool compile) {
        Replacement r;
        py::object pattern = self.attr("pattern");
        r.pattern = compile ? br::regex(pattern).attr("sub") : pattern;
        r.replacement = self.attr("replacement_value");
        r.single = PyUnicode_Check(r.replacement.ptr());
        return r;
    }

    PyObject *apply(PyObject *val, bool compiled) const {
        if (!PyUnicode_CheckExact(val)) br::raise_arg_type("val", "str", val);
        static br::Lazy re_sub("re", "sub");
        static br::Lazy choice("numpy.random", "choice");
        py::handle value(val);
        if (single) {
            py::object out = compiled ? pattern(replacement, value) : re_sub(pattern, replacement, value);
            return out.release().ptr();
        }
        py::object drawn = choice(replacement);
        py::object out = compiled ? pattern(drawn, value, py::int_(1))
                                  : re_sub(pattern, drawn, value, py::arg("count") = 1);
        return out.release().ptr();
    }
};

// Refuses a replacement text that is no valid substitution template for the
// pattern (a group the pattern lacks, a lone or unknown escape): the
// substitution compiles the template before it looks for a match, so every
// value would fail.
void check_template(py::handle compiled, py::handle text, const std::string &setting) {
    try {
        compiled.attr("sub")(text, py::str(""));
    } catch (py::error_already_set &e) {
        static br::Lazy error("re", "error");
        if (!e.matches(*error)) throw;
        veil::refuse_setting(setting, "is no valid replacement for the pattern: " + br::str(e.value()));
    }
}

// What the configuration tells before any value is masked: replacement texts
// that fail on every value, and an empty list, from which no text can be drawn.
py::object check_settings(const br::Args &a) {
    py::object compiled = br::regex(a[0].attr("pattern"));
    py::object replacement = a[0].attr("replacement_value");
    if (PyUnicode_Check(replacement.ptr())) {
        check_template(compiled, replacement, "replacement_value");
        return py::none();
    }
    if (py::len(replacement) == 0)
        veil::refuse_setting("replacement_value", "must hold at least one text to draw from, not an empty list");
    std::size_t i = 0;
    for (py::handle text : replacement)
        check_template(compiled, text, "replacement_value[" + std::to_string(i++) + "]");
    return py::none();
}

}  // namespace

VANTOREL_MODULE(substituteveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::object str_t = br::str_type();
    py::object List = py::module_::import("typing").attr("List");

    br::ClassBuilder b(mod, "ReplacementMask", py::make_tuple(Mask));
    b.doc("Mask that replaces the text matching a regex pattern in every string value, with one fixed\n"
          "text at every match or with a text drawn at random from a list at the first match.");
    b.annotation("pattern", str_t);
    b.attr("pattern", br::field(py::str(".*"), "A regex pattern to match against the string."));
    b.annotation("replacement_value", py::module_::import("typing").attr("Union")[py::make_tuple(str_t, List[str_t])]);
    b.attr("replacement_value",
           br::field(py::ellipsis(),
                       "The value to replace the redacted portion of the string with. This can\n"
                       "        either be a single value or a list of values. If a list of values is provided, a random\n"
                       "        value will be selected from the list for each string."));
    py::object check = b.function("_validate_pattern_is_regex", {"cls", "value"}, veil::validate_pattern);
    b.attr("_validate_pattern_is_regex", br::field_check(check, "pattern"));

    veil::text_output_types(b);
    b.method("_mask", {"self", "val", br::varargs()}, [](const br::Args &a) -> py::object {
        return py::reinterpret_steal<py::object>(Replacement::of(a[0], false).apply(a[1].ptr(), false));
    });
    b.method("_column_kernel", {"self", "series", "exogenous"}, [](const br::Args &a) -> py::object {
        Replacement r = Replacement::of(a[0], true);
        veil::Column c = veil::column_objects(a[1]);
        return veil::map_present(c, [&](PyObject *v) { return r.apply(v, true); });
    });
    b.method("_check_settings", {"self"}, check_settings,
             "Refuses, with a ValueError naming the setting, settings that would fail on every value.");
    b.attr("_reads_text", py::bool_(true));
    b.build();
}
