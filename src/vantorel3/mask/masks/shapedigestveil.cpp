// FormatPreservingHashingMask: every text value replaced by a pseudo-random
// text of its length over an alphabet, fixed by SHA-256 of value and salt.
#include "vantorel3/mask/_shared/veilcommon.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Two checks in order: every character must be ASCII and in the mask's alphabet, and the value
// must hold at least two characters, so a one-character or empty value is refused even when its
// characters are allowed.
void validate_val(py::handle self, py::handle val) {
    veil::check_ascii_in_alphabet(self, val);
    if (py::len(val) < 2) br::raise_value_error("Value " + br::str(val) + " contains less than 2 characters");
}

// The result depends only on the value, the salt, the alphabet and the value's length, so equal
// values under one salt and alphabet always give equal masked texts.
py::object hash_mask(py::handle self, py::handle val) {
    static br::Lazy sha256("hashlib", "sha256");
    static br::Lazy int_t("builtins", "int");
    static br::Lazy seed("random", "seed");
    static br::Lazy rstr("rstr", "rstr");
    // The check goes through the attribute, so an override of `_validate_val` on the instance's
    // class is the one that runs.
    self.attr("_validate_val")(val);
    // The salt is appended to the text before hashing: the value "ab" with salt S hashes the UTF-8
    // bytes of "ab" followed by those of S.
    py::object text = py::reinterpret_borrow<py::object>(val) + self.attr("salt");
    py::object digest = sha256(text.attr("encode")("utf-8")).attr("digest")();
    // Seeds the interpreter's shared `random` generator with the 32-byte digest read as one
    // big-endian integer; this replaces that generator's state for every other user in the
    // process.
    seed(int_t.get().attr("from_bytes")(digest, "big"));
    // The length is counted in characters, and the value is ASCII after validation, so a
    // 7-character value gives a 7-character text drawn from the alphabet.
    return rstr(self.attr("alphabet"), py::len(val));
}

}  // namespace

VANTOREL_MODULE(shapedigestveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::module_ pyd = py::module_::import("pydantic");
    py::object str_t = br::str_type();
    const std::string allowed = veil::default_alphabet();
    m.attr("allowed_characters") = py::str(allowed);
    // One default salt per process: 32 random bytes in unpadded URL-safe Base64,
    // drawn when the module loads.  It is handed out by a default factory, so
    // that no schema, signature or help text shows it as the field's default.
    static const py::object *default_salt = new py::object(py::module_::import("secrets").attr("token_urlsafe")(32));

    br::ClassBuilder b(mod, "FormatPreservingHashingMask", py::make_tuple(Mask));
    b.doc("Mask that replaces every text value by a salted, reproducible pseudo-random text of the same\n"
          "length over an alphabet. It cannot be reversed.");
    // The upper bound of 95 is the size of the default alphabet: 26 + 26 + 10 letters and digits,
    // one space and 32 punctuation characters.
    b.annotation("alphabet", br::optional(pyd.attr("constr")(py::arg("min_length") = 2, py::arg("max_length") = 95)));
    b.attr("alphabet", br::field(py::str(allowed), "Alphabet to be used for masking"));
    b.annotation("salt", str_t);
    // The factory hands out the one process-wide salt, so every instance built without a salt in
    // the same process shares it.
    py::object salt_factory = b.function("_default_salt", {}, [](const br::Args &) -> py::object { return *default_salt; });
    b.attr("salt", pyd.attr("Field")(py::arg("default_factory") = salt_factory,
                                     py::arg("description") = "Salt to be used for hashing function. Defaults to a random 32-byte string.",
                                     py::arg("repr") = false));

    // Comparing set size with length catches repeats: "aab" gives a set of 2 against a length of 3
    // and is refused.
    py::object unique = b.function("_alphabet_is_unique", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::object alphabet = py::reinterpret_borrow<py::dict>(a[1]).attr("get")("alphabet");
        if (py::len(py::set(alphabet)) != py::len(alphabet))
            br::raise_assertion("Alphabet used to create contained duplicate characters, please use a unique alphabet.");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("_alphabet_is_unique", br::root_check(unique));
    py::object in_allowed = b.function("_alphabet_is_in_ascii_digits_punctuation", {"cls", "values"},
                                       [allowed](const br::Args &a) -> py::object {
        py::object alphabet = py::reinterpret_borrow<py::dict>(a[1]).attr("get")("alphabet");
        py::str allowed_text(allowed);
        // Each character of the alphabet is looked up in the default alphabet's text.
        for (py::handle ch : alphabet) {
            if (!PySequence_Contains(allowed_text.ptr(), ch.ptr()))
                br::raise_assertion("Alphabet supplied contains not allowed characters. Allowed alphabet characters are "
                                  "ascii, digits, and punctuation only '" + allowed + "'.");
        }
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("_alphabet_is_in_ascii_digits_punctuation", br::root_check(in_allowed));
    // The length is counted in UTF-8 bytes, not characters: 32 ASCII characters pass, and the
    // default salt of 32 random bytes in unpadded Base64 has 43 characters, so it passes as well.
    py::object salt = b.function("_salt_is_gt_32_byte", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::object salt = py::reinterpret_borrow<py::dict>(a[1]).attr("get")("salt");
        if (py::len(salt.attr("encode")("utf-8")) < 32)
            br::raise_assertion("The salt supplied is less than 32 bytes, please use at least a 32 byte salt.");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("_salt_is_gt_32_byte", br::root_check(salt));

    veil::text_output_types(b);
    b.method("_validate_val", {"self", "val"}, [](const br::Args &a) -> py::object {
        validate_val(a[0], a[1]);
        return py::none();
    });
    b.method("_mask", {"self", "val", br::varargs()}, [](const br::Args &a) -> py::object { return hash_mask(a[0], a[1]); });
    b.attr("_reads_text", py::bool_(true));
    b.build();
}
