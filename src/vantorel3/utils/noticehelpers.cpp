// Silences the warnings and log output of the outside libraries that
// training drives, unless VANTOREL_THIRD_PARTY_WARNINGS asks for them.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(noticehelpers, m) {
    br::Module mod(m);
    py::module_ os = py::module_::import("os");
    py::module_ warnings = py::module_::import("warnings");
    m.attr("os") = os;
    m.attr("warnings") = warnings;

    mod.def("apply_third_party_warnings_env_var", {},
            [os, warnings](const br::Args &) -> py::object {
                py::object environ = os.attr("environ");
                // An unset variable counts as "off"; only "on" in any case, such as "ON" or "On",
                // keeps the warnings, and any other value, "true" included, silences them.
                py::object setting = environ.attr("get")("VANTOREL_THIRD_PARTY_WARNINGS", "off");
                if (setting.attr("lower")().equal(py::str("on"))) return py::none();

                // The level is set before TensorFlow is imported below, so its native library can
                // see it when it is first loaded.
                environ[py::str("TF_CPP_MIN_LOG_LEVEL")] = py::str("3");
                py::module_ tf = py::module_::import("tensorflow");
                tf.attr("get_logger")().attr("setLevel")("ERROR");
                tf.attr("autograph").attr("set_verbosity")(0);
                py::object v1_logging = tf.attr("compat").attr("v1").attr("logging");
                v1_logging.attr("set_verbosity")(v1_logging.attr("ERROR"));
                py::object filterwarnings = warnings.attr("filterwarnings");
                // append=True puts these two filters after the existing ones, so filters already
                // set up for these modules keep priority.
                filterwarnings("ignore", py::arg("module") = "tensorflow", py::arg("append") = true);
                filterwarnings("ignore", py::arg("module") = "keras", py::arg("append") = true);
                py::object FutureWarning = br::builtin("FutureWarning");
                // Without append this filter goes to the front of the list, so FutureWarning is
                // ignored from every module, whatever filters came before.
                filterwarnings("ignore", py::arg("category") = FutureWarning);
                py::module_ absl_logging = py::module_::import("absl.logging");
                absl_logging.attr("set_verbosity")(absl_logging.attr("ERROR"));
                // The settings change process-wide state, and nothing here puts the earlier
                // settings back.
                return py::none();
            },
            "Applies the outside libraries' warning settings from an environment variable.\n\n"
            "Unless VANTOREL_THIRD_PARTY_WARNINGS is \"on\" (any case), TensorFlow's native and\n"
            "Python logging, autograph, absl logging and warnings from TensorFlow, Keras and\n"
            "about future behaviour are silenced in this process.",
            py::none());
}
