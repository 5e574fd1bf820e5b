// CryptographicHashingMask: every value replaced by the HMAC-SHA-256 hex digest
// of its text under a secret key (the seed).
#include "vantorel3/mask/_shared/veilcommon.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(keyeddigestveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::module_ pyd = py::module_::import("pydantic");

    // Returns hex() text, which begins with "0x". It is used as the default_factory of seed, so
    // each mask built without a seed gets its own key.
    py::object default_seed = mod.def("default_seed", {}, [](const br::Args &) -> py::object {
        static br::Lazy randbits("secrets", "randbits");
        static br::Lazy hex("builtins", "hex");
        return hex(randbits(256));
    }, "A fresh random 256-bit key from the system's cryptographic random source, as hexadecimal text.");

    br::ClassBuilder b(mod, "CryptographicHashingMask", py::make_tuple(Mask, pyd.attr("BaseModel")));
    b.doc("Mask that replaces every value by the keyed HMAC-SHA-256 digest of its text, as 64 lower-case\n"
          "hexadecimal characters. It cannot be reversed.");
    b.annotation("seed", br::optional(br::str_type()));
    b.attr("seed", pyd.attr("Field")(py::arg("default_factory") = default_seed,
                                     py::arg("description") = "Secret key used to generate the hash, must be at least 32 bytes "
                                                              "long. Defaults to a random string.",
                                     py::arg("repr") = false));
    py::object check = b.function("validate_seed_length", {"cls", "value"}, [](const br::Args &a) -> py::object {
        // The length is counted in UTF-8 bytes, not characters, so a 16-character text made of
        // two-byte characters passes.
        if (py::len(a[1].attr("encode")("utf-8")) < 32) br::raise_assertion("Seed must be at least 32 bytes long");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("validate_seed_length", br::field_check(check, "seed"));

    veil::output_types(b, py::module_::import("numpy").attr("str_"), "StringType");
    // Key and message are both UTF-8 bytes of text: the seed, and str() of the value. Values with
    // the same text, such as 1 and "1", therefore get the same digest. hmac.digest with SHA-256
    // gives 32 bytes, which is 64 hex characters.
    b.method("_mask", {"self", "val", br::varargs()}, [](const br::Args &a) -> py::object {
        static br::Lazy digest("hmac", "digest");
        py::object key = a[0].attr("seed").attr("encode")("utf-8");
        py::object message = py::str(a[1]).attr("encode")("utf-8");
        return digest(key, message, "sha256").attr("hex")();
    });
    b.attr("_reads_text", py::bool_(true));
    b.build();
}
