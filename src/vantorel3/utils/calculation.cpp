// Tolerance comparison of two float arrays that treats zeros apart: where
// either side holds zero, the relative tolerance is used as an absolute one.
#include <vantorel/bridge.hpp>
#include <pybind11/numpy.h>

#include <cmath>
#include <optional>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

br::Lazy np_mod("numpy");

bool contains_zero(py::handle arr) {
    py::object zero = py::int_(0);
    int r = PySequence_Contains(arr.ptr(), zero.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Is this a one-dimensional float64 NumPy array?
bool is_plain_1d_double(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return false;
    auto arr = py::reinterpret_borrow<py::array>(obj);
    return arr.ndim() == 1 && arr.dtype().is(py::dtype::of<double>()) &&
           py::type::of(obj).is(np_mod.get().attr("ndarray"));
}

// Zero stage for two equally long float64 arrays, done in one pass over their
// buffers.  Returns the sorted zero positions, or nothing when a zero pair is
// not close (|a - b| <= tol, as NumPy's isclose with rtol 0 and atol tol).
std::optional<std::vector<Py_ssize_t>> zero_stage(const py::array_t<double> &a, const py::array_t<double> &b,
                                                  double tol) {
    auto av = a.unchecked<1>();
    auto bv = b.unchecked<1>();
    std::vector<Py_ssize_t> positions;
    for (Py_ssize_t i = 0; i < av.shape(0); ++i) {
        double x = av(i), y = bv(i);
        if (x == 0.0 || y == 0.0) positions.push_back(i);
    }
    for (Py_ssize_t i : positions) {
        double x = av(i), y = bv(i);
        bool close;
        if (std::isfinite(x) && std::isfinite(y))
            close = std::fabs(x - y) <= tol;
        else
            close = x == y;  // only reachable with an infinity or NaN opposite a zero: never close
        if (!close) return std::nullopt;
    }
    return positions;
}

py::object allclose_generic(py::handle a_arr, py::handle b_arr, py::handle rtol, py::handle atol) {
    py::handle np = np_mod.get();
    py::object zero_positions = py::tuple();
    if (contains_zero(a_arr) || contains_zero(b_arr)) {
        py::object atol_zero = py::reinterpret_borrow<py::object>(rtol);
        py::object rtol_zero = py::int_(0);
        py::object zero = py::int_(0);
        auto equal_zero = [&](py::handle arr) {
            py::object cmp = py::reinterpret_steal<py::object>(PyObject_RichCompare(arr.ptr(), zero.ptr(), Py_EQ));
            if (!cmp) throw py::error_already_set();
            return py::object(np.attr("nonzero")(cmp)[py::int_(0)]);
        };
        py::object a_zeros = equal_zero(a_arr);
        py::object b_zeros = equal_zero(b_arr);
        zero_positions = np.attr("unique")(np.attr("concatenate")(py::make_tuple(a_zeros, b_zeros)));
        for (py::handle idx : zero_positions) {
            py::object close = np.attr("allclose")(a_arr[idx], b_arr[idx], py::arg("rtol") = rtol_zero,
                                                   py::arg("atol") = atol_zero);
            if (!br::truthy(close)) return py::bool_(false);
        }
    }
    py::object a_rest = np.attr("delete")(a_arr, zero_positions);
    py::object b_rest = np.attr("delete")(b_arr, zero_positions);
    return np.attr("allclose")(a_rest, b_rest, py::arg("rtol") = rtol, py::arg("atol") = atol);
}

}  // namespace

VANTOREL_MODULE(calculation, m) {
    br::Module mod(m);
    m.attr("np") = py::module_::import("numpy");

    mod.def("allclose_with_zeros",
            {"a_arr", "b_arr", br::arg("rtol").def(py::float_(1e-05)), br::arg("atol").def(py::int_(0))},
            [](const br::Args &a) -> py::object {
                py::handle a_arr = a[0], b_arr = a[1], rtol = a[2], atol = a[3];
                // Equally long float64 vectors with a plain float tolerance: the
                // zero stage runs over the buffers; everything else goes the
                // general way through NumPy.
                if (is_plain_1d_double(a_arr) && is_plain_1d_double(b_arr) &&
                    PyFloat_CheckExact(rtol.ptr())) {
                    auto av = py::reinterpret_borrow<py::array_t<double>>(a_arr);
                    auto bv = py::reinterpret_borrow<py::array_t<double>>(b_arr);
                    if (av.shape(0) == bv.shape(0)) {
                        double tol = PyFloat_AS_DOUBLE(rtol.ptr());
                        auto positions = zero_stage(av, bv, tol);
                        if (!positions) return py::bool_(false);
                        py::handle np = np_mod.get();
                        py::object zero_positions = py::tuple();
                        if (!positions->empty()) {
                            py::array_t<Py_ssize_t> idx(static_cast<py::ssize_t>(positions->size()));
                            auto w = idx.mutable_unchecked<1>();
                            for (size_t i = 0; i < positions->size(); ++i) w(i) = (*positions)[i];
                            zero_positions = idx;
                        }
                        py::object a_rest = np.attr("delete")(a_arr, zero_positions);
                        py::object b_rest = np.attr("delete")(b_arr, zero_positions);
                        return np.attr("allclose")(a_rest, b_rest, py::arg("rtol") = rtol, py::arg("atol") = atol);
                    }
                }
                return allclose_generic(a_arr, b_arr, rtol, atol);
            },
            "Check if two lists of floats are close to each other.\n\n"
            "If there is a zero in one list, the relative tolerance is converted to an\n"
            "absolute tolerance and those values are compared separately.");
}
