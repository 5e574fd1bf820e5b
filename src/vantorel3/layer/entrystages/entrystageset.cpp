// InputLayerCollection: the input layers of a whole meta collection, keyed by
// feature name; the model's named Keras inputs.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// One `Family` value is shared by `define_mapping`, `layers_of`, `attr_by_name` and
// `define_from_profileset`, so all of them use the same names for this collection.
const stage::Family family{"_entrystages", "entrystages", "input_name", "input"};

struct Imports {
    py::object MetaCollection, InputLayer, InputLayerFactory, keras;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Copies the mapping's values into a new list, so changing the returned list leaves the collection
// unchanged.
py::object entrystages(const br::Args &a) {
    return stage::layers_of(a[0], family).attr("values")().cast<py::list>();
}

// Builds a dictionary from each feature name to that layer's `input_tensor`.
py::object input_dict(const br::Args &a) { return stage::attr_by_name(a[0], family, "input_tensor"); }

// Walks the collection's (name, layer) pairs and looks up `inputs[name]` for each, so keys of
// `inputs` without a layer are never read. For example, with layers a and b and inputs {a, b, c},
// the result is [layer_a(inputs["a"]), layer_b(inputs["b"])]. An input missing for a layer's name
// makes that lookup fail.
py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];  // further arguments (a[2], a[3]) are ignored
    py::list outputs;
    for (auto item : stage::layers_of(self, family)) outputs.append(item.second(inputs[item.first]));
    return outputs;
}

}  // namespace

VANTOREL_MODULE(entrystageset, m) {
    br::Module mod(m);
    imports = new Imports{
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.layer.entrystages.entrystage").attr("InputLayer"),
        py::module_::import("vantorel3.layer.entrystages.entrystagemaker").attr("InputLayerFactory"),
        py::module_::import("tensorflow").attr("keras"),
    };
    m.attr("MetaCollection") = imports->MetaCollection;
    m.attr("InputLayer") = imports->InputLayer;
    m.attr("InputLayerFactory") = imports->InputLayerFactory;
    m.attr("keras") = imports->keras;

    // The bases come from `stage::collection_bases`, given `InputLayer` as the element type.
    br::ClassBuilder b(mod, "InputLayerCollection", stage::collection_bases(imports->InputLayer));
    b.doc("The input layers of a meta collection, a read-only mapping from feature name to input layer.\n"
          "\n"
          "Built with `from_profileset`; `input_dict` gives the model's named Keras inputs, and calling the\n"
          "collection on a mapping of feature tensors returns each layer's output, in collection order.\n"
          "Two layers of one feature name are refused with a value error.");
    stage::define_mapping(b, family);
    b.property("entrystages", entrystages, nullptr, "A new list of the layers, in collection order.");
    b.property("input_dict", input_dict, nullptr,
               "A new dictionary from feature name to the layer's Keras input, in collection order.");
    b.method("__call__", {"self", "inputs", br::varargs(), br::varkw()}, call,
             "Calls every layer on its own feature of `inputs`; returns the outputs as a list in collection\n"
             "order.  Further arguments, and names without a layer, are ignored.");
    // Each meta's layers come from `InputLayerFactory.get_entrystage`, which is handed to the
    // shared builder as the per-meta function.
    stage::define_from_profileset(b, family, imports->InputLayerFactory.attr("get_entrystage"),
                                  "Builds the collection of a meta collection: each meta's layers, then its\n"
                                  "missing-value indicator's layer.");
    b.build();
}
