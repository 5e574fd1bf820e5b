// OutputLayerFactory: the output head of one feature, by its meta's kind.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object BooleanMeta, CategoricalMeta, DatetimeMeta, AffineMeta, MissingValueMeta, ConstantMeta, Meta;
    py::object OutputLayer, ContinuousOutput, MultiCategoricalOutput;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

py::object get_exitstage(const br::Args &a) {
    py::handle meta = a[0];
    const Imports &i = *imports;
    py::list heads;
    if (py::isinstance(meta, i.BooleanMeta) || py::isinstance(meta, i.CategoricalMeta)) {
        heads.append(i.MultiCategoricalOutput.attr("from_meta")(meta));
    } else if (py::isinstance(meta, i.DatetimeMeta)) {
        heads.append(i.ContinuousOutput.attr("from_meta")(meta.attr("unix_meta")));
    } else if (py::isinstance(meta, i.AffineMeta)) {
        heads.append(i.ContinuousOutput.attr("from_meta")(meta));
    } else if (py::isinstance(meta, i.MissingValueMeta)) {
        heads.append(i.MultiCategoricalOutput.attr("from_meta")(meta));
    } else if (!py::isinstance(meta, i.ConstantMeta)) {
        PyErr_SetString(PyExc_NotImplementedError, ("Unrecognized meta type " + br::str(meta)).c_str());
        throw py::error_already_set();
    }
    return heads;
}

}  // namespace

VANTOREL_MODULE(exitstagemaker, m) {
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
        import("vantorel3.layer.exitstages.exitstage", "OutputLayer"),
        import("vantorel3.layer.exitstages.numericexit", "ContinuousOutput"),
        import("vantorel3.layer.exitstages.manyclassexit", "MultiCategoricalOutput"),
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
             {"OutputLayer", &i.OutputLayer},
             {"ContinuousOutput", &i.ContinuousOutput},
             {"MultiCategoricalOutput", &i.MultiCategoricalOutput}})
        m.attr(name) = *value;

    py::object List = py::module_::import("typing").attr("List");
    br::ClassBuilder b(mod, "OutputLayerFactory", py::tuple());
    b.doc("Maps one column's meta to the output head of its feature.");
    b.staticmethod("get_exitstage", {br::arg("meta").annotate(i.Meta)}, get_exitstage,
                   "Returns a new list of zero or one heads for one meta: a softmax head for a boolean,\n"
                   "categorical or missing-value indicator feature, a linear head for a numeric column and\n"
                   "for a datetime column's timestamp, nothing for a constant column.",
                   List[i.OutputLayer]);
    b.build();
}
