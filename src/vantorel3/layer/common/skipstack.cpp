// SkipStack: residual blocks applied in turn, one per output width.
#include <vantorel/bridge.hpp>

#include "vantorel3/layer/_shared/engine_blocks.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace eng = vantorel3::layer::engine;

namespace {

// The modules and the `Residual` class that `init` needs, filled in by the module's init before
// the class is built.
struct Imports {
    py::handle tf, keras, Residual;
};
Imports im;  // set once by the module's init, kept for the life of the process
py::handle cls;  // the class, set once it is built and kept for the life of the process

// Turns `units` into one width per block. For units 64 and n_residuals 3 it gives [64, 64, 64];
// for 0 or a negative count it gives []. For units [32, 16] and n_residuals 2 it gives that very
// list, not a copy, and the elements are not checked. For [32] with 2 it raises a value error, and
// for any other type of `units`, such as a float, a type error.
py::object compute_dimensions(const br::Args &a) {
    py::handle units = a[0], n_residuals = a[1];
    // `n_residuals` is checked first, so a bad count is reported before `units` is looked at.
    br::check_exact(n_residuals, &PyLong_Type, "n_residuals");
    if (PyLong_Check(units.ptr())) {
        // Python's own list repetition: empty for 0 or less.
        py::list one;
        one.append(units);
        PyObject *widths = PyNumber_Multiply(one.ptr(), n_residuals.ptr());
        if (!widths) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(widths);
    }
    if (PyList_Check(units.ptr())) {
        if (!py::int_(py::len(units)).equal(n_residuals))
            br::raise_value_error(
                "n_residuals != len(units). If passing in units as a list, ensure it has the correct number of "
                "elements");
        return py::reinterpret_borrow<py::object>(units);
    }
    br::raise_type_error("units should be an int or a list of ints. Got " + br::str(py::type::handle_of(units)) +
                         " instead.");
}

// The arguments arrive in the order of the `__init__` parameter list below: self, name, units,
// n_residuals, residual_depth, activation, then further keywords. The base constructor runs before
// any attribute is set.
py::object init(const br::Args &a) {
    py::handle self = a[0], name = a[1], units = a[2], n_residuals = a[3], residual_depth = a[4],
               activation = a[5], kwargs = a[6];
    br::super_attr(cls, self, "__init__")(py::arg("name") = name, **py::reinterpret_borrow<py::dict>(kwargs));
    // `units` is stored as given, an int or the caller's list, not the computed widths.
    eng::set_untracked(self, "units", units);  // a list of widths holds no layers
    self.attr("n_residuals") = n_residuals;
    self.attr("residual_depth") = residual_depth;
    self.attr("activation") = activation;
    // Called through the instance, so a subclass's own `compute_dimensions` is the one that is
    // used.
    py::object widths = self.attr("compute_dimensions")(units, n_residuals);
    const std::string prefix = py::str(self.attr("name")).cast<std::string>() + "_Residual_";
    py::list blocks;
    size_t i = 0;
    // One residual block per width, numbered from 0: a stack named "S" with widths [32, 16] gets
    // "S_Residual_0" of 32 units and "S_Residual_1" of 16, each with the same depth and
    // activation.
    for (py::handle width : widths) {
        blocks.append(im.Residual(py::arg("name") = prefix + std::to_string(i++), py::arg("units") = width,
                                  py::arg("fullunit_depth") = self.attr("residual_depth"),
                                  py::arg("activation") = self.attr("activation")));
    }
    // `call_layers` and `build_layers` work on this list. With no widths it is empty, and the
    // stack returns its input unchanged.
    self.attr("layers") = blocks;
    return py::none();
}

// Adds the four stack arguments to the base config. `units` is the value as given, so a config
// rebuild repeats the same width check.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    return eng::config_with(cls, self, {"units", "n_residuals", "residual_depth", "activation"});
}

}  // namespace

VANTOREL_MODULE(skipstack, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object keras = tf.attr("keras");
    // The block class comes from the residual module, which in turn needs the fullunit module.
    py::object Residual = py::module_::import("vantorel3.layer.common.residual").attr("Residual");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    m.attr("tf") = tf;
    m.attr("keras") = keras;
    m.attr("Residual") = Residual;
    im = {eng::keep(tf), eng::keep(keras), eng::keep(Residual)};

    py::object int_t = builtins.attr("int"), str_t = builtins.attr("str");
    py::object List = typing.attr("List"), Union = typing.attr("Union");
    br::ClassBuilder b(mod, "SkipStack", py::make_tuple(keras.attr("layers").attr("Layer")));
    b.doc("A stack of residual blocks applied in turn, one block per output width.\n"
          "\n"
          "Args:\n"
          "    name: the layer's name; the blocks are named after it.\n"
          "    units: the width of every block, or a list of one width per block.\n"
          "    n_residuals: the number of blocks.\n"
          "    residual_depth: the number of Dense layers in every block's dense block.\n"
          "    activation: the activation of every block, a name or a callable.");
    // The order of this parameter list fixes the positions that `init` reads from `a`. `units` has
    // no type check here; `compute_dimensions` does that check.
    b.method("__init__",
             {"self", br::arg("name").is(&PyUnicode_Type).def(py::str("Skipstack")),
              br::arg("units").def(py::int_(64)).annotate(Union[py::make_tuple(int_t, List[int_t])]),
              br::arg("n_residuals").is(&PyLong_Type).def(py::int_(2)),
              br::arg("residual_depth").is(&PyLong_Type).def(py::int_(6)),
              br::arg("activation")
                  .def(py::str("relu"))
                  .annotate(Union[py::make_tuple(str_t, typing.attr("Callable"))]),
              br::varkw()},
             init);
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, eng::call_layers,
             "Applies the blocks in order; returns the input itself when there are none.");
    b.method("build", {"self", br::arg("input_shape").annotate(tf.attr("TensorShape"))}, eng::build_layers,
             "Builds the blocks in order, each for the output shape of the one before.", py::none());
    // A static method, so it can be called without an instance and `init` reaches it through
    // `self`.
    b.staticmethod("compute_dimensions", {"units", "n_residuals"}, compute_dimensions,
                   "The list of block widths: `units` repeated `n_residuals` times, or the list `units`\n"
                   "itself when its length is `n_residuals`.",
                   List[int_t]);
    b.method("get_config", {"self"}, get_config, "The layer's config with the stack's arguments.",
             typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))]);
    // The built class is released into `cls`, which `init` and `get_config` use to reach the base
    // class.
    cls = b.build().release();
}
