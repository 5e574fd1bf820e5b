// InputLayer: the abstract base of the input layers of the deep table model.
// A layer owns the model's named Keras input of its feature.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// `keras` supplies `keras.Input` for each instance; `cls` is filled by `cls_cell()` so that
// `construct` can reach the built class.
struct Imports {
    py::object keras, Layer;
    std::shared_ptr<py::object> cls;  // InputLayer
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// The base Keras initialiser runs first, naming the layer through `stage::layer_name` from
// `input_name` and the suffix "_InputLayer". Only after that are attributes set on the layer.
py::object construct(const br::Args &a) {
    py::handle self = a[0], shape = a[1], input_name = a[2];  // further keywords (a[3]) are discarded
    br::super_attr(*imports->cls, self, "__init__")(py::arg("name") = stage::layer_name(input_name, "_InputLayer"));
    self.attr("shape") = shape;
    // The `keras.Input` is made once per layer, with `shape` excluding the batch dimension and
    // named after the feature. Because it is made only here, every read of `input_tensor` returns
    // this same object.
    self.attr("_input_tensor") = imports->keras.attr("Input")(py::arg("shape") = shape, py::arg("name") = input_name);
    self.attr("input_name") = input_name;
    return py::none();
}

py::object input_tensor(const br::Args &a) { return a[0].attr("_input_tensor"); }

// The two added keys match `__init__`'s parameter names `input_name` and `shape`, so a config's
// entries can be passed back to it as keywords.
py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    return stage::config_with(*imports->cls, self, {"input_name", "shape"});
}

}  // namespace

VANTOREL_MODULE(entrystage, m) {
    br::Module mod(m);
    py::object keras = py::module_::import("tensorflow").attr("keras");
    imports = new Imports{keras, keras.attr("layers").attr("Layer"), nullptr};
    m.attr("keras") = keras;

    br::ClassBuilder b(mod, "InputLayer", py::make_tuple(imports->Layer));
    imports->cls = b.cls_cell();
    b.doc("Base class for the input layers of the deep table model.\n"
          "\n"
          "An input layer owns the model's named Keras input for one feature (named after the feature)\n"
          "and is named after the feature followed by \"_InputLayer\".\n"
          "\n"
          "Attributes:\n"
          "    input_name: the feature's name.\n"
          "    shape: the shape of one row of the feature, without the batch dimension.");
    // `shape` must be a tuple and `input_name` a `str`. Any further keyword is accepted only to be
    // dropped in `construct`.
    b.method("__init__",
             {"self", br::arg("shape").is(&PyTuple_Type), br::arg("input_name").is(&PyUnicode_Type), br::varkw()},
             construct, "Makes the layer and its Keras input; further keyword arguments are discarded.");
    b.property("input_tensor", input_tensor, nullptr, "The layer's Keras input, the same object on every read.");
    // Subclasses must supply `call` and the class method `from_meta`.
    b.abstract("call", {"self", "inputs", br::varargs(), br::varkw()}, true,
               "Returns the tensor that stands for the feature inside the model.");
    stage::abstract_classmethod(b, "from_meta", {"cls", "meta"}, "Builds an input layer from one column's meta.");
    b.method("get_config", {"self"}, get_config,
             "The Keras layer config with the keys \"input_name\" and \"shape\" added.");
    b.build();
}
