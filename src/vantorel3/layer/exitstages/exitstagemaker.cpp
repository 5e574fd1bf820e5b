// OutputLayerFactory: the output head of one feature, by its meta's kind.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// The meta kinds and the two concrete head classes that `layers_by_kind` chooses between.
struct Imports {
    stage::MetaKinds kinds;
    py::object OutputLayer, ContinuousOutput, MultiCategoricalOutput;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

py::object get_exitstage(const br::Args &a) {
    py::handle meta = a[0];
    const Imports &i = *imports;
    // MultiCategoricalOutput is passed in two positions and ContinuousOutput in one. Which meta
    // kind maps to which position is decided inside `layers_by_kind`, so reordering these
    // arguments changes the mapping.
    return stage::layers_by_kind(i.kinds, meta, i.MultiCategoricalOutput, i.ContinuousOutput, i.MultiCategoricalOutput);
}

}  // namespace

VANTOREL_MODULE(exitstagemaker, m) {
    br::Module mod(m);
    // Each `import_as` receives the module `m`, and the same objects are kept in `imports` for
    // later calls.
    imports = new Imports{
        stage::import_meta_kinds(m),
        stage::import_as(m, py::module_::import("vantorel3.layer.exitstages.exitstage"), "OutputLayer"),
        stage::import_as(m, py::module_::import("vantorel3.layer.exitstages.numericexit"), "ContinuousOutput"),
        stage::import_as(m, py::module_::import("vantorel3.layer.exitstages.manyclassexit"),
                         "MultiCategoricalOutput"),
    };
    const Imports &i = *imports;

    py::object List = py::module_::import("typing").attr("List");
    br::ClassBuilder b(mod, "OutputLayerFactory", py::tuple());
    b.doc("Maps one column's meta to the output head of its feature.");
    // A static method, so no factory instance is needed. The list may be empty, which
    // `define_from_profileset` has to accept.
    b.staticmethod("get_exitstage", {br::arg("meta").annotate(i.kinds.Meta)}, get_exitstage,
                   "Returns a new list of zero or one heads for one meta: a softmax head for a boolean,\n"
                   "categorical or missing-value indicator feature, a linear head for a numeric column and\n"
                   "for a datetime column's timestamp, nothing for a constant column.",
                   List[i.OutputLayer]);
    b.build();
}
