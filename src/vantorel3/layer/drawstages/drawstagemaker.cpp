// SamplingLayerFactory: the sampling layer of one feature, by its meta's kind.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// The meta classes used to tell the kinds apart, and the four sampling classes, each also set on
// the module.
struct Imports {
    stage::MetaKinds kinds;
    py::object SamplingLayer, ContinuousSampling, MissingValueSampling, MultiCategoricalSampling;
};
// Allocated once when the module loads and never freed, so the held classes outlive the init
// function.
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Forwards `meta` to the shared dispatch with three classes: the categorical draw for boolean and
// categorical metas, the continuous read-out for numeric and datetime metas, and the missing-value
// draw for indicator metas. A constant meta gives an empty list, and an unknown meta raises
// not-implemented.
py::object get_drawstage(const br::Args &a) {
    py::handle meta = a[0];
    const Imports &i = *imports;
    return stage::layers_by_kind(i.kinds, meta, i.MultiCategoricalSampling, i.ContinuousSampling,
                                 i.MissingValueSampling);
}

}  // namespace

VANTOREL_MODULE(drawstagemaker, m) {
    br::Module mod(m);
    // Each import loads its module, so loading this module also loads all four sampling modules.
    imports = new Imports{
        stage::import_meta_kinds(m),
        stage::import_as(m, py::module_::import("vantorel3.layer.drawstages.drawstage"), "SamplingLayer"),
        stage::import_as(m, py::module_::import("vantorel3.layer.drawstages.numericdraw"), "ContinuousSampling"),
        stage::import_as(m, py::module_::import("vantorel3.layer.drawstages.gapdraw"), "MissingValueSampling"),
        stage::import_as(m, py::module_::import("vantorel3.layer.drawstages.manyclassdraw"),
                         "MultiCategoricalSampling"),
    };
    const Imports &i = *imports;

    py::object List = py::module_::import("typing").attr("List");
    // An empty tuple of bases: the factory is a plain class used only through its static method.
    br::ClassBuilder b(mod, "SamplingLayerFactory", py::tuple());
    b.doc("Maps one column's meta to the sampling layer of its feature.");
    // The parameter is annotated with the generic `Meta` class and the result with a list of
    // `SamplingLayer`.
    b.staticmethod("get_drawstage", {br::arg("meta").annotate(i.kinds.Meta)}, get_drawstage,
                   "Returns a new list of zero or one sampling layers for one meta: a categorical draw for a\n"
                   "boolean or categorical column, a read-out of the timestamp for a datetime column and of\n"
                   "the value for a numeric one, a code draw for a missing-value indicator, nothing for a\n"
                   "constant column.",
                   List[i.SamplingLayer]);
    b.build();
}
