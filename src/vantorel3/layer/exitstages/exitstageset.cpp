// OutputLayerCollection: the output heads of a whole meta collection, keyed by
// feature name, with their losses and loss masks.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// One descriptor shared by the mapping, the iteration helpers and `define_from_profileset`, so
// that all of them store and key heads the same way.
const stage::Family family{"_exitstages", "exitstages", "output_name", "output"};

struct Imports {
    py::object MetaCollection, OutputLayer, OutputLayerFactory, tf, keras;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Each head receives only `inputs`. Extra positional or keyword arguments given to the collection
// never reach the heads.
py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];  // further arguments (a[2], a[3]) are ignored
    py::dict outputs;
    // Keys come from the family's iteration, so the result has one entry per head, in the order
    // `layers_of` yields them.
    for (auto item : stage::layers_of(self, family)) outputs[item.first] = item.second(inputs);
    return outputs;
}

// Each head's `loss` property builds a new object, so every read of `losses` gives fresh loss
// instances.
py::object losses(const br::Args &a) { return stage::attr_by_name(a[0], family, "loss"); }

// Example: heads "age" with indicator "age_missing" and "city" with None give {"age": mask}.
// Skipping the None heads avoids the value error that `get_loss_mask` raises for them.
py::object get_loss_masks(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];
    py::dict masks;
    for (auto item : stage::layers_of(self, family))
        if (!item.second.attr("missing_value_col").is_none())
            masks[item.first] = item.second.attr("get_loss_mask")(inputs);
    return masks;
}

// Reads each head's `output` attribute, which exists only after the head has been called on
// symbolic tensors.
py::object output_dict(const br::Args &a) { return stage::attr_by_name(a[0], family, "output"); }

}  // namespace

VANTOREL_MODULE(exitstageset, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.layer.exitstages.exitstage").attr("OutputLayer"),
        py::module_::import("vantorel3.layer.exitstages.exitstagemaker").attr("OutputLayerFactory"),
        tf,
        tf.attr("keras"),
    };
    m.attr("MetaCollection") = imports->MetaCollection;
    m.attr("OutputLayer") = imports->OutputLayer;
    m.attr("OutputLayerFactory") = imports->OutputLayerFactory;
    m.attr("tf") = tf;
    m.attr("keras") = imports->keras;

    // The bases come from `collection_bases`, built around OutputLayer.
    br::ClassBuilder b(mod, "OutputLayerCollection", stage::collection_bases(imports->OutputLayer));
    b.doc("The output heads of a meta collection, a read-only mapping from feature name to head.\n"
          "\n"
          "Calling it on the latent engine's output gives each head's prediction by feature name;\n"
          "`losses` gives the heads' losses for compiling, `get_loss_masks` the per-row weights of the\n"
          "heads whose column has missing values, and `output_dict` each head's symbolic output from\n"
          "the collection's call on the engine's symbolic output (its first call as a Keras layer; an\n"
          "attribute error while the heads have not been called on symbolic tensors). Two heads of one\n"
          "feature name are refused with a value error.");
    // The mapping methods are defined first; the methods below rely on the family's storage that
    // it sets up.
    stage::define_mapping(b, family);
    b.method("__call__", {"self", "inputs", br::varargs(), br::varkw()}, call,
             "Calls every head on `inputs`; returns a new dictionary from feature name to prediction, in\n"
             "collection order. Further arguments are ignored.");
    b.property("losses", losses, nullptr, "A new dictionary from feature name to the head's (new) loss.");
    b.method("get_loss_masks", {"self", br::arg("inputs").is(&PyDict_Type)}, get_loss_masks,
             "The loss mask of every head that has a missing-value indicator, by feature name.");
    b.property("output_dict", output_dict, nullptr,
               "A new dictionary from feature name to the head's symbolic output from the collection's call.");
    // For each meta, the factory's `get_exitstage` is the builder, and its zero-or-one result
    // decides whether a head is added.
    stage::define_from_profileset(b, family, imports->OutputLayerFactory.attr("get_exitstage"),
                                  "Builds the collection of a meta collection: each meta's head, then its\n"
                                  "missing-value indicator's head.");
    b.build();
}
