// Seeds: a fresh one for every random operation the package seeds itself,
// and one call that seeds Python, NumPy and TensorFlow together.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(random, m) {
    br::Module mod(m);
    py::module_ random = py::module_::import("random");
    py::module_ np = py::module_::import("numpy");
    py::module_ tf = py::module_::import("tensorflow");
    m.attr("random") = random;
    m.attr("np") = np;
    m.attr("tf") = tf;
    // The built-in int type serves only as the return annotation of get_random_seed.
    py::object int_type = br::builtin("int");

    mod.def("get_random_seed", {},
            [random](const br::Args &) -> py::object {
                // The standard module's shared generator, so seeding it makes the
                // sequence of seeds repeatable.
                return random.attr("randint")(1, 1000000000);
            },
            "Returns a random integer seed from 1 to 10**9, drawn from the standard `random`\n"
            "module's shared generator.",
            int_type);

    mod.def("set_random_seed", {"seed"},
            [random, np, tf](const br::Args &a) -> py::object {
                py::handle seed = a[0];
                // PyLong_Check also accepts subclasses of int, so True and False pass, while a
                // float or a NumPy integer scalar is rejected with its value and type in the
                // message.
                if (!PyLong_Check(seed.ptr()))
                    br::raise_value_error("Expected `seed` argument to be an integer. Received: seed=" +
                                          br::str(seed) + " (of type " +
                                          br::str(reinterpret_cast<PyObject *>(Py_TYPE(seed.ptr()))) + ")");
                // The three generators are seeded in this order; if NumPy rejects the seed, for
                // example a negative one, which its legacy seeding does not accept, Python's
                // generator has already been seeded.
                random.attr("seed")(seed);
                np.attr("random").attr("seed")(seed);
                // This sets only TensorFlow's global seed; operation seeds are left to TensorFlow.
                tf.attr("random").attr("set_seed")(seed);
                return py::none();
            },
            "Sets all random seeds for the program (Python, NumPy, and TensorFlow).\n\n"
            "You can use this utility to make almost any Keras program fully deterministic.\n"
            "Some limitations apply in cases where network communications are involved\n"
            "(e.g. parameter server distribution), which creates additional sources of\n"
            "randomness, or when certain non-deterministic cuDNN ops are involved.\n\n"
            "Calling this utility is equivalent to seeding the standard `random` module,\n"
            "`np.random` and TensorFlow's global seed with `seed`.\n\n"
            "Arguments:\n"
            "    seed: Integer, the random seed to use.");
}
