// SamplingLayerFactory: the sampling layer of one feature, by its meta's kind.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object BooleanMeta, CategoricalMeta, DatetimeMeta, AffineMeta, MissingValueMeta, ConstantMeta, Meta;
    py::object SamplingLayer, ContinuousSampling, MissingValueSampling, MultiCategoricalSampling;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

py::object get_drawstage(const br::Args &a) {
    py::handle meta = a[0];
    const Imports &i = *imports;
    py::list layers;
    if (py::isinstance(meta, i.BooleanMeta) || py::isinstance(meta, i.CategoricalMeta)) {
        layers.append(i.MultiCategoricalSampling.attr("from_meta")(meta));
    } else if (py::isinstance(meta, i.DatetimeMeta)) {
        layers.append(i.ContinuousSampling.attr("from_meta")(meta.attr("unix_meta")));
    } else if (py::isinstance(meta, i.AffineMeta)) {
        layers.append(i.ContinuousSampling.attr("from_meta")(meta));
    } else if (py::isinstance(meta, i.MissingValueMeta)) {
        layers.append(i.MissingValueSampling.attr("from_meta")(meta));
    } else if (!py::isinstance(meta, i.ConstantMeta)) {
        PyErr_SetString(PyExc_NotImplementedError, ("Unrecognized meta type " + br::str(meta)).c_str());
        throw py::error_already_set();
    }
    return layers;
}

}  // namespace

VANTOREL_MODULE(drawstagemaker, m) {
    br::Module mod(m);
    auto import = [](const char *module, const char *name) { return py::module_::import(module).attr(name); };
    imports = new Imports{
        import("vantorel3.meta.metas.flagprofile", "BooleanMeta"),
        import("vantorel3.meta.metas.labelprofile", "CategoricalMeta"),
        import("vantorel3.meta.metas.calendarprofile", "DatetimeMeta"),
        import("vantorel3.meta.metas.numericprofile", "AffineMeta"),
        import("vantorel3.meta.metas.gapprofile", "MissingValueMeta"),
        import("vantorel3.meta.metas.fixedprofile", "ConstantMeta"),
        import("vantorel3.meta.meta", "Meta"),
        import("vantorel3.layer.drawstages.drawstage", "SamplingLayer"),
        import("vantorel3.layer.drawstages.numericdraw", "ContinuousSampling"),
        import("vantorel3.layer.drawstages.gapdraw", "MissingValueSampling"),
        import("vantorel3.layer.drawstages.manyclassdraw", "MultiCategoricalSampling"),
    };
    const Imports &i = *imports;
    for (auto [name, value] : std::initializer_list<std::pair<const char *, const py::object *>>{
             {"BooleanMeta", &i.BooleanMeta},
             {"CategoricalMeta", &i.CategoricalMeta},
             {"DatetimeMeta", &i.DatetimeMeta},
             {"AffineMeta", &i.AffineMeta},
             {"MissingValueMeta", &i.MissingValueMeta},
             {"ConstantMeta", &i.ConstantMeta},
             {"Meta", &i.Meta},
             {"SamplingLayer", &i.SamplingLayer},
             {"ContinuousSampling", &i.ContinuousSampling},
             {"MissingValueSampling", &i.MissingValueSampling},
             {"MultiCategoricalSampling", &i.MultiCategoricalSampling}})
        m.attr(name) = *value;

    py::object List = py::module_::import("typing").attr("List");
    br::ClassBuilder b(mod, "SamplingLayerFactory", py::tuple());
    b.doc("Maps one column's meta to the sampling layer of its feature.");
    b.staticmethod("get_drawstage", {br::arg("meta").annotate(i.Meta)}, get_drawstage,
                   "Returns a new list of zero or one sampling layers for one meta: a categorical draw for a\n"
                   "boolean or categorical column, a read-out of the timestamp for a datetime column and of\n"
                   "the value for a numeric one, a code draw for a missing-value indicator, nothing for a\n"
                   "constant column.",
                   List[i.SamplingLayer]);
    b.build();
}
