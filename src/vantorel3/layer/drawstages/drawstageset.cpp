// SamplingLayerCollection: the sampling layers of a whole meta collection,
// keyed by feature name; turns the heads' predictions into the model's sample.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// Where the layers live: the dictionary attribute, the constructor argument, the attribute each
// layer is keyed by, and the word used in messages.
const stage::Family family{"_drawstages", "drawstages", "sampling_name", "sampling"};

// The classes needed to build and annotate the collection, also set on the module.
struct Imports {
    py::object MetaCollection, SamplingLayer, SamplingLayerFactory;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// The arguments arrive in the order given by `draw_call_params`: self, inputs, further positional
// arguments, seed, further keywords.
py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1], seed = a[3];  // further arguments (a[2], a[4]) are ignored
    py::dict sample;
    // Goes through the layers in collection order and looks up each feature's name in `inputs`. A
    // feature missing from `inputs` makes that lookup raise.
    for (auto item : stage::layers_of(self, family)) {
        py::object value = inputs[item.first];
        // Without a seed the layer is called with no seed keyword, so it uses its own seed or the
        // global state. With seed 7, for example, every layer gets 7 and derives its own stream
        // from 7 and its feature name.
        sample[item.first] = seed.is_none() ? item.second(value) : item.second(value, py::arg("seed") = seed);
    }
    return sample;
}

}  // namespace

// Loads the meta collection, the sampling base and the factory, in that order, and sets each on
// the module.
VANTOREL_MODULE(drawstageset, m) {
    br::Module mod(m);
    imports = new Imports{
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.layer.drawstages.drawstage").attr("SamplingLayer"),
        py::module_::import("vantorel3.layer.drawstages.drawstagemaker").attr("SamplingLayerFactory"),
    };
    m.attr("MetaCollection") = imports->MetaCollection;
    m.attr("SamplingLayer") = imports->SamplingLayer;
    m.attr("SamplingLayerFactory") = imports->SamplingLayerFactory;

    // The bases make the class a `typing.Mapping` from str to `SamplingLayer`.
    br::ClassBuilder b(mod, "SamplingLayerCollection", stage::collection_bases(imports->SamplingLayer));
    b.doc("The sampling layers of a meta collection, a read-only mapping from feature name to sampling\n"
          "layer.\n"
          "\n"
          "Calling it on the output collection's dictionary gives the sample: one tensor of one value per\n"
          "row for each feature. Given a `seed` (an integer), every layer draws from a stateless stream\n"
          "derived from that seed and its own feature name, so one seed always gives one sample; without\n"
          "it the layers draw from TensorFlow's global random state. Two layers of one feature name are\n"
          "refused with a value error.");
    // The constructor and the read-only mapping methods, keyed by each layer's `sampling_name`.
    stage::define_mapping(b, family);
    b.method("__call__", stage::draw_call_params(), call,
             "Calls every layer on the head output of its own name; returns a new dictionary from feature\n"
             "name to sampled tensor, in collection order. Further arguments are ignored.");
    // Uses the factory's `get_drawstage` to turn each meta into its sampling layers.
    stage::define_from_profileset(b, family, imports->SamplingLayerFactory.attr("get_drawstage"),
                                  "Builds the collection of a meta collection: each meta's layer, then its\n"
                                  "missing-value indicator's layer.");
    b.build();
}
