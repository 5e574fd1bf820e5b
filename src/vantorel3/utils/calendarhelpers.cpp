// Conversion of NumPy durations to the standard library's timedelta.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(calendarhelpers, m) {
    br::Module mod(m);
    py::module_ dt = py::module_::import("datetime");
    py::module_ np = py::module_::import("numpy");
    m.attr("dt") = dt;
    m.attr("np") = np;
    // The one-second unit is built once at import and captured by the function below.
    py::object one_second = np.attr("timedelta64")(1, "s");
    py::object timedelta = dt.attr("timedelta");

    mod.def("np_timedelta64_to_timedelta", {br::arg("np_timedelta").annotate(np.attr("timedelta64"))},
            [one_second, timedelta](const br::Args &a) -> py::object {
                // Dividing a timedelta64 by one second gives the duration in seconds as a NumPy
                // number, for example 90 minutes gives 5400.0, whatever unit the input carries.
                py::object quotient = py::reinterpret_steal<py::object>(
                    PyNumber_TrueDivide(a[0].ptr(), one_second.ptr()));
                if (!quotient) throw py::error_already_set();
                // The quotient becomes a Python float before it is passed to timedelta as seconds.
                py::object seconds = py::reinterpret_steal<py::object>(PyNumber_Float(quotient.ptr()));
                if (!seconds) throw py::error_already_set();
                return timedelta(py::arg("seconds") = seconds);
            },
            "Converts a numpy timedelta64 object to a datetime timedelta object.",
            timedelta);
}
