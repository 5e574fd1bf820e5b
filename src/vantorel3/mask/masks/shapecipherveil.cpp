// FormatPreservingEncryptionMask: FF3-1 encryption of text values over an
// alphabet of the user's choice; reversible with the same key, tweak and alphabet.
#include "vantorel3/mask/_shared/veilcommon.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Builds a fresh cipher from the instance's key, tweak and alphabet on every call, so masking and
// unmasking always use the current settings. min_length and max_length become the cipher's length
// limits.
py::object cipher_of(py::handle self) {
    static br::Lazy ff3("ff3", "FF3Cipher");
    py::object cipher = ff3.get().attr("withCustomAlphabet")(py::arg("key") = self.attr("key"),
                                                             py::arg("tweak") = self.attr("tweak"),
                                                             py::arg("alphabet") = self.attr("alphabet"));
    cipher.attr("minLen") = self.attr("min_length");
    cipher.attr("maxLen") = self.attr("max_length");
    return cipher;
}

// The longest text FF3-1 takes over an alphabet of `radix` characters.
Py_ssize_t longest_text(Py_ssize_t radix) {
    // Example: a 10-character alphabet gives 96 / log2(10) ≈ 28.9, floored to 28, so 56
    // characters. A 95-character alphabet gives 14, so 28.
    return 2 * static_cast<Py_ssize_t>(std::floor(96.0 / std::log2(double(radix))));
}

void validate_val(py::handle self, py::handle val) {
    veil::check_ascii_in_alphabet(self, val);
    const Py_ssize_t length = py::len(val);
    // Texts shorter than 2 characters are refused before the cipher sees them.
    if (length < 2) br::raise_value_error("Value " + br::str(val) + " contains less than 2 characters");
    const Py_ssize_t longest = longest_text(py::len(self.attr("alphabet")));
    if (length > longest)
        br::raise_value_error("Value " + br::str(val) +
                              " contains too many characters. The max number of characters is set as "
                              "'2 * floor(96/log2(len(alphabet)) - 2)'");
}

// What the configuration tells before any value is masked, each a setting on
// which every value would fail: no alphabet, a key or a tweak that the cipher
// refuses, or a shortest length above the longest text the cipher takes.  The
// cipher itself judges key and tweak: it is built (which reads the key) and
// encrypts one text of an accepted length (which reads the tweak).
py::object check_settings(const br::Args &a) {
    py::handle self = a[0];
    py::object alphabet = self.attr("alphabet");
    if (alphabet.is_none())
        veil::refuse_setting("alphabet", "must be given: without an alphabet no value can be masked");
    py::object cipher;
    try {
        cipher = cipher_of(self);
    } catch (py::error_already_set &e) {
        // Only a ValueError from building the cipher is taken as a bad key; any other error
        // propagates.
        if (!e.matches(PyExc_ValueError)) throw;
        veil::refuse_setting("key",
                             "must be hexadecimal text of 32, 48 or 64 digits (an AES key of 128, 192 or 256 bits)");
    }
    const Py_ssize_t radix = py::len(alphabet), longest = longest_text(radix);
    // The cipher takes no text shorter than 2, so the probe length is at least 2. Example:
    // min_length 1 probes with 2.
    const long long shortest = std::max(2LL, br::clamped_int(self.attr("min_length")));
    if (shortest > longest)
        veil::refuse_setting("min_length", "must be at most " + std::to_string(longest) +
                                               ", the longest text FF3-1 takes over an alphabet of " +
                                               std::to_string(radix) + " characters");
    try {
        py::object first = alphabet[py::int_(0)];
        // Encrypts the alphabet's first character repeated `shortest` times. Example: alphabet
        // "0123456789" with shortest 2 encrypts "00".
        cipher.attr("encrypt")(first * py::object(py::int_(shortest)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        veil::refuse_setting("tweak", "must be hexadecimal text of 14 or 16 digits (an FF3-1 tweak of 56 or 64 bits)");
    }
    return py::none();
}

}  // namespace

VANTOREL_MODULE(shapecipherveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::module_ pyd = py::module_::import("pydantic");
    py::object str_t = br::str_type();
    // The default alphabet; it is also the set of characters any alphabet may use.
    const std::string allowed = veil::default_alphabet();

    br::ClassBuilder b(mod, "FormatPreservingEncryptionMask", py::make_tuple(Mask));
    b.doc("Mask that encrypts text values with the FF3-1 format-preserving cipher: a masked value keeps its\n"
          "length and consists of characters of the alphabet; a mask with the same key, tweak and alphabet\n"
          "turns it back.");
    b.annotation("key", str_t);
    b.attr("key", pyd.attr("Field")(py::ellipsis(), py::arg("description") = "Key to be used for the encryption.",
                                    py::arg("repr") = false));
    b.annotation("tweak", str_t);
    b.attr("tweak", pyd.attr("Field")(py::ellipsis(), py::arg("description") = "Tweak to be added to the encryption.",
                                      py::arg("repr") = false));
    // An alphabet of 2 to 95 characters, or None, which _check_settings refuses.
    b.annotation("alphabet", br::optional(pyd.attr("constr")(py::arg("min_length") = 2, py::arg("max_length") = 95)));
    b.attr("alphabet", br::field(py::str(allowed), "Alphabet to be used for masking"));
    b.annotation("min_length", br::optional(pyd.attr("conint")(py::arg("ge") = 1)));
    b.attr("min_length", br::field(py::int_(2), "Minimum length of input value."));
    b.annotation("max_length", br::optional(pyd.attr("conint")(py::arg("ge") = 2)));
    b.attr("max_length", br::field(py::int_(64), "Maximum length of input value."));

    py::object unique = b.function("_alphabet_is_unique", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::object alphabet = py::reinterpret_borrow<py::dict>(a[1]).attr("get")("alphabet");
        // A set keeps one copy of each character, so any repeated character makes it shorter than
        // the alphabet.
        if (!alphabet.is_none() && py::len(py::set(alphabet)) != py::len(alphabet))
            br::raise_assertion("alphabet used to create contained duplicate characters, please use a unique alphabet");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("_alphabet_is_unique", br::root_check(unique));
    // The allowed text is captured by value because the local string goes out of scope once the
    // module is built.
    py::object in_allowed = b.function("_alphabet_is_in_ascii_digits_punctuation", {"cls", "values"},
                                       [allowed](const br::Args &a) -> py::object {
        py::object alphabet = py::reinterpret_borrow<py::dict>(a[1]).attr("get")("alphabet");
        if (!alphabet.is_none()) {
            py::str allowed_text(allowed);
            for (py::handle ch : alphabet) {
                if (!PySequence_Contains(allowed_text.ptr(), ch.ptr()))
                    br::raise_assertion("allowed alphabet characters are ascii, digits, and punctuation only '" + allowed + "'");
            }
        }
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("_alphabet_is_in_ascii_digits_punctuation", br::root_check(in_allowed));
    py::object lengths = b.function("_min_length_is_less_than_max_length", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::dict values = py::reinterpret_borrow<py::dict>(a[1]);
        // Equal lengths pass; only a min_length above max_length is refused.
        if (py::object(values["min_length"]) > py::object(values["max_length"]))
            br::raise_value_error("min_length must be less than max_length");
        return values;
    });
    b.attr("_min_length_is_less_than_max_length", br::root_check(lengths));

    veil::text_output_types(b);
    b.method("_validate_val", {"self", "val"}, [](const br::Args &a) -> py::object {
        validate_val(a[0], a[1]);
        return py::none();
    });
    b.method("_mask", {"self", "val", br::varargs()}, [](const br::Args &a) -> py::object {
        // Validation runs first, so a value the cipher would refuse fails with this mask's own
        // message.
        a[0].attr("_validate_val")(a[1]);
        return cipher_of(a[0]).attr("encrypt")(a[1]);
    });
    // Decryption skips _validate_val and hands the value straight to the cipher.
    b.method("_inverse_mask", {"self", "val"},
             [](const br::Args &a) -> py::object { return cipher_of(a[0]).attr("decrypt")(a[1]); });
    b.method("_check_settings", {"self"}, check_settings,
             "Refuses, with a ValueError naming the setting, settings that would fail on every value.");
    b.attr("_reads_text", py::bool_(true));
    b.build();
}
