// RedactionMask: blanks out a leading or trailing share of every text value,
// or every match of a regular expression, with one repeated character.
#include "vantorel3/mask/_shared/veilcommon.hpp"

#include <cmath>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Redaction {
    py::object pattern;   // a non-empty pattern text, or null
    py::object compiled;  // its compiled form (column kernel only), or null
    double portion = 1.0;
    py::object repl_char;  // a one-character text, or null for removal
    bool mask_start = true;

    static Redaction of(py::handle self, bool compile) {
        Redaction r;
        py::object pattern = self.attr("pattern");
        if (PyUnicode_Check(pattern.ptr()) && PyUnicode_GET_LENGTH(pattern.ptr()) > 0) {
            r.pattern = pattern;
            if (compile) r.compiled = br::regex(pattern);
        }
        r.portion = py::float_(self.attr("portion")).cast<double>();
        py::object repl = self.attr("replacement_value");
        if (PyUnicode_Check(repl.ptr()) && PyUnicode_GET_LENGTH(repl.ptr()) > 0) r.repl_char = repl;
        r.mask_start = py::bool_(self.attr("mask_start")).cast<bool>();
        return r;
    }

    // One value in, its redacted text out (a new reference).
    PyObject *apply(PyObject *val) const {
        if (!PyUnicode_CheckExact(val)) br::raise_arg_type("val", "str", val);
        py::str value = py::reinterpret_borrow<py::str>(val);
        if (PyUnicode_FindChar(val, '\n', 0, PyUnicode_GET_LENGTH(val), 1) >= 0)
            value = py::reinterpret_steal<py::str>(PyUnicode_Replace(val, py::str("\n").ptr(), py::str("").ptr(), -1));
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
        const auto count = static_cast<Py_ssize_t>(std::ceil(static_cast<double>(length) * portion));
        py::object repl = repl_char ? py::reinterpret_steal<py::object>(PySequence_Repeat(repl_char.ptr(), count))
                                    : py::object(py::str(""));
        if (!repl) throw py::error_already_set();
        static br::Lazy re_sub("re", "sub");
        if (pattern) {
            py::object out = compiled ? compiled.attr("sub")(repl, value) : re_sub(pattern, repl, value);
            return out.release().ptr();
        }
        const bool literal = !repl_char || PyUnicode_ReadChar(repl_char.ptr(), 0) != '\\';
        if (!literal) {
            std::string built = mask_start ? "^.{" + std::to_string(count) + "}" : ".{" + std::to_string(count) + "}$";
            return re_sub(py::str(built), repl, value).release().ptr();
        }
        // Without line feeds "^.{n}" matches exactly the first n characters and
        // ".{n}$" exactly the last n, so the substitution is a splice.
        PyObject *head, *tail;
        if (mask_start) {
            head = Py_NewRef(repl.ptr());
            tail = PyUnicode_Substring(value.ptr(), count, length);
        } else {
            head = PyUnicode_Substring(value.ptr(), 0, length - count);
            tail = Py_NewRef(repl.ptr());
        }
        if (!head || !tail) {
            Py_XDECREF(head);
            Py_XDECREF(tail);
            throw py::error_already_set();
        }
        PyObject *out = PyUnicode_Concat(head, tail);
        Py_DECREF(head);
        Py_DECREF(tail);
        if (!out) throw py::error_already_set();
        return out;
    }
};

// What the configuration tells before any value is masked: the replacement
// run goes into a substitution template, where a backslash starts an escape,
// so a run of backslashes fails whenever its length is odd and never gives
// the run asked for.
py::object check_settings(const br::Args &a) {
    py::object repl = a[0].attr("replacement_value");
    if (PyUnicode_Check(repl.ptr()) && br::str(repl) == "\\")
        veil::refuse_setting("replacement_value", "cannot be a backslash: the replacement goes into a substitution "
                                                  "template, in which a backslash starts an escape");
    return py::none();
}

}  // namespace

VANTOREL_MODULE(blackoutveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::module_ pyd = py::module_::import("pydantic");
    py::object str_t = br::str_type();

    br::ClassBuilder b(mod, "RedactionMask", py::make_tuple(Mask));
    b.doc("Mask that redacts a leading or trailing portion of every string value, or every match of a\n"
          "regex pattern, replacing it with a repeated character or removing it.");
    b.annotation("pattern", br::optional(str_t));
    b.attr("pattern", br::field(py::none(), "A regex pattern to match against the string."));
    b.annotation("portion", pyd.attr("confloat")(py::arg("gt") = 0.0, py::arg("le") = 1.0));
    b.attr("portion", br::field(py::float_(1.0), "The portion of the string to redact."));
    b.annotation("replacement_value", br::optional(pyd.attr("constr")(py::arg("max_length") = 1)));
    b.attr("replacement_value", br::field(py::none(), "The value to replace the redacted portion of the string with."));
    b.annotation("mask_start", br::builtin("bool"));
    b.attr("mask_start", br::field(py::bool_(true),
                                     "Whether to start the redaction at the start of the string (True) or at the\n"
                                     "        end of the string (False)"));

    py::object check = b.function("_validate_pattern_is_regex", {"cls", "value"}, veil::validate_pattern);
    b.attr("_validate_pattern_is_regex", br::field_check(check, "pattern"));

    veil::text_output_types(b);
    b.method("_mask", {"self", "val", br::varargs()}, [](const br::Args &a) -> py::object {
        return py::reinterpret_steal<py::object>(Redaction::of(a[0], false).apply(a[1].ptr()));
    });
    b.method("_column_kernel", {"self", "series", "exogenous"}, [](const br::Args &a) -> py::object {
        Redaction r = Redaction::of(a[0], true);
        veil::Column c = veil::column_objects(a[1]);
        return veil::map_present(c, [&](PyObject *v) { return r.apply(v); });
    });
    b.method("_check_settings", {"self"}, check_settings,
             "Refuses, with a ValueError naming the setting, settings that would fail when values are masked.");
    b.attr("_reads_text", py::bool_(true));
    b.build();
}
