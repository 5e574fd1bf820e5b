// SamplingLayer: the abstract base of the sampling layers, which turn an
// output head's prediction into one sampled value per row.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// Tensorflow, the Keras base class and a cell holding the `SamplingLayer` class, all set when the
// module loads.
struct Imports {
    py::object tf, Layer;
    // The builder fills this cell with the class, and `construct` reads it through the cell when
    // it runs.
    std::shared_ptr<py::object> cls;  // SamplingLayer
};
// Allocated once and never freed, so the Python objects it holds stay alive after the module's
// init returns.
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Gives the layer its feature's name plus a suffix: a `sampling_name` of "age" becomes the layer
// name "age_SamplingLayer". Only that name and `dtype` go on to the Keras base.
py::object construct(const br::Args &a) {
    py::handle self = a[0], sampling_name = a[1], dtype = a[2];  // further keywords (a[3]) are discarded
    br::super_attr(*imports->cls, self, "__init__")(py::arg("name") = stage::layer_name(sampling_name, "_SamplingLayer"),
                                                   py::arg("dtype") = dtype);
    self.attr("sampling_name") = sampling_name;
    return py::none();
}

}  // namespace

// Loads tensorflow and Keras's `Layer`, then builds the abstract base that the sampling layers
// derive from.
VANTOREL_MODULE(drawstage, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, tf.attr("keras").attr("layers").attr("Layer"), nullptr};
    m.attr("tf") = tf;

    br::ClassBuilder b(mod, "SamplingLayer", py::make_tuple(imports->Layer));
    imports->cls = b.cls_cell();
    b.doc("Base class for the sampling layers: each turns one output head's prediction into sampled\n"
          "values of its feature, one value per row.\n"
          "\n"
          "The layer is named after its feature followed by \"_SamplingLayer\". A layer that draws also\n"
          "takes a `seed` keyword when called (None or an integer): given one, it draws from a stateless\n"
          "stream derived from that seed and its feature name.\n"
          "\n"
          "Attributes:\n"
          "    sampling_name: the feature's name.");
    b.method("__init__",
             {"self", br::arg("sampling_name").is(&PyUnicode_Type), br::arg("dtype").def_none(), br::varkw()},
             construct, "Further keyword arguments are discarded.");
    // `call` and `from_meta` are abstract, so each concrete sampling layer supplies its own.
    b.abstract("call", {"self", "inputs", br::varargs(), br::varkw()}, true,
               "Returns the sampled values of the feature, one per row.");
    stage::abstract_classmethod(b, "from_meta", {"cls", "meta"}, "Builds a sampling layer from one column's meta.");
    b.build();
}
