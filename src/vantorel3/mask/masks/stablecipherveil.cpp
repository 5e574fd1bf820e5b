// DeterministicEncryptionMask: AES-SIV (RFC 5297) encryption of text values
// without a nonce, written as Base64(ciphertext) + Base64(tag); reversible.
#include "vantorel3/mask/_shared/veilcommon.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Only None counts as no tweak; an empty string counts as set, and `validate_tweak` refuses it.
bool tweak_set(py::handle tweak) { return !tweak.is_none(); }

// A fresh SIV cipher is built for every value, because a PyCryptodome SIV cipher object serves one
// encrypt or decrypt call. The key is used as its UTF-8 bytes, and SIV takes no nonce, which keeps
// the output deterministic.
py::object new_cipher(py::handle self) {
    static br::Lazy aes("Crypto.Cipher.AES");
    py::object key = self.attr("key").attr("encode")("utf-8");
    return aes.get().attr("new")(key, aes.get().attr("MODE_SIV"));
}

// What the configuration tells before any value is masked: the cipher takes
// keys of 32, 48 or 64 bytes only, and would refuse every value otherwise.
py::object check_settings(const br::Args &a) {
    try {
        new_cipher(a[0]);
    } catch (py::error_already_set &e) {
        // Only the cipher's ValueError is turned into a refusal; any other error propagates
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        // Reports the byte count, not the character count: a key of 16 ASCII characters gives "not
        // 16".
        const auto bytes = py::len(a[0].attr("key").attr("encode")("utf-8"));
        veil::refuse_setting("key", "must be 32, 48 or 64 bytes in UTF-8 (an AES-SIV key of 256, 384 or 512 bits), "
                                    "not " + std::to_string(bytes));
    }
    return py::none();
}

void validate_val(py::handle val) {
    if (!PyUnicode_Check(val.ptr())) br::raise_value_error("Value must be a string, got " + br::str(val));
    // An empty string is refused here, after the check that the value is a string.
    if (PyUnicode_GET_LENGTH(val.ptr()) < 1)
        br::raise_value_error("Value must be at least 1 characters long, got " + br::str(val));
}

py::object encrypt(py::handle self, py::handle val) {
    static br::Lazy b64encode("base64", "b64encode");
    py::object tweak = self.attr("tweak");
    py::object text = py::reinterpret_borrow<py::object>(val);
    // The tweak is appended to the plaintext rather than passed as associated data, so it is
    // encrypted together with the value.
    if (tweak_set(tweak)) text = text + tweak;
    py::object plaintext = text.attr("encode")("utf-8");
    py::tuple sealed = new_cipher(self).attr("encrypt_and_digest")(plaintext);
    py::object head = b64encode(sealed[0]).attr("decode")("ascii");
    py::object tag = b64encode(sealed[1]).attr("decode")("ascii");
    // SIV ciphertext is as long as the plaintext, and the 16-byte tag always encodes to 24 Base64
    // characters. For example, "abc" without a tweak gives 4 + 24 = 28 characters, and with a
    // 16-byte tweak gives 19 bytes, which encode to 28 characters, plus 24 = 52.
    return head + tag;
}

py::object decrypt(py::handle self, py::handle val) {
    static br::Lazy b64decode("base64", "b64decode");
    py::object value = py::reinterpret_borrow<py::object>(val);
    // The last 24 characters are the tag, because its Base64 length is fixed, and the rest is the
    // ciphertext.
    py::object body = value[py::slice(py::none(), py::int_(-24), py::none())];
    py::object tag = value[py::slice(py::int_(-24), py::none(), py::none())];
    // A mismatched key or tweak, or an altered string, makes `decrypt_and_verify` raise ValueError
    // instead of returning text.
    py::object plaintext = new_cipher(self).attr("decrypt_and_verify")(b64decode(body), b64decode(tag));
    // The tweak is exactly 16 UTF-8 bytes by `validate_tweak`, so cutting 16 bytes before decoding
    // removes it whole.
    if (tweak_set(self.attr("tweak"))) plaintext = plaintext[py::slice(py::none(), py::int_(-16), py::none())];
    return plaintext.attr("decode")("utf-8");
}

}  // namespace

VANTOREL_MODULE(stablecipherveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::module_ pyd = py::module_::import("pydantic");
    py::object str_t = br::str_type();

    br::ClassBuilder b(mod, "DeterministicEncryptionMask", py::make_tuple(Mask));
    b.doc("Mask that encrypts text values deterministically with AES-SIV: equal values give equal masked\n"
          "strings under one key and tweak, and the mask turns masked strings back into their values.");
    b.annotation("key", str_t);
    // The ellipsis makes the key required, and repr=False keeps it out of the instance's repr.
    b.attr("key", pyd.attr("Field")(py::ellipsis(), py::arg("description") = "Key to be used for encryption.",
                                    py::arg("repr") = false));
    b.annotation("tweak", br::optional(str_t));
    b.attr("tweak", pyd.attr("Field")(py::none(),
                                      py::arg("description") = "Tweak to be used to adjust encryption output, must be 16 bytes long.",
                                      py::arg("repr") = false));

    py::object check = b.function("validate_tweak", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::object tweak = py::reinterpret_borrow<py::dict>(a[1]).attr("get")("tweak");
        // An empty tweak is refused as well: unmasking drops 16 bytes whenever a tweak is set.
        if (!tweak.is_none() && py::len(tweak.attr("encode")("utf-8")) != 16) br::raise_assertion("Tweak must be 16 bytes long.");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("validate_tweak", br::root_check(check));

    veil::text_output_types(b);
    b.method("_mask", {"self", "val", br::varargs()}, [](const br::Args &a) -> py::object {
        a[0].attr("_validate_val")(a[1]);
        return encrypt(a[0], a[1]);
    });
    // Unmasking does not run `_validate_val`; a string shorter than 24 characters reaches the
    // decoder as it is.
    b.method("_inverse_mask", {"self", "val"}, [](const br::Args &a) -> py::object { return decrypt(a[0], a[1]); });
    b.staticmethod("_validate_val", {"val"}, [](const br::Args &a) -> py::object {
        validate_val(a[0]);
        return py::none();
    });
    // `MaskCollection.check_config` calls this when present and rewraps its ValueError with the
    // entry's name.
    b.method("_check_settings", {"self"}, check_settings,
             "Refuses, with a ValueError naming the setting, settings that would fail on every value.");
    b.attr("_reads_text", py::bool_(true));
    b.build();
}
