// InputLayerFactory: the input layers of one column's features.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// `ConstantMeta` and `DatetimeMeta` decide which layers are made. `Meta` and `InputLayer` serve
// only as annotations on the static method.
struct Imports {
    py::object ConstantMeta, DatetimeMeta, Meta, InputLayer, PassThroughInput;
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Every layer returned is a `PassThroughInput` built from one meta. A meta that is not a
// `DatetimeMeta` gives a list with exactly one layer.
py::object get_entrystage(const br::Args &a) {
    py::handle meta = a[0];
    py::list layers;
    auto add = [&](py::handle part) { layers.append(imports->PassThroughInput.attr("from_meta")(part)); };
    if (!py::isinstance(meta, imports->DatetimeMeta)) {
        add(meta);
        return layers;
    }
    // A datetime column: its timestamp, then its calendar parts that vary.
    add(meta.attr("unix_meta"));
    // `hour_meta` is checked for both None and constancy; the four other parts are checked only
    // for constancy.
    py::object hour = meta.attr("hour_meta");
    if (!hour.is_none() && !py::isinstance(hour, imports->ConstantMeta)) add(hour);
    // The order is fixed: timestamp, hour, day of week, day, month, year. For example, a datetime
    // column whose hour and year are constant gives layers for unix, dow, day and month, in that
    // order.
    for (const char *part : {"dow_meta", "day_meta", "month_meta", "year_meta"}) {
        py::object part_meta = meta.attr(part);
        if (!py::isinstance(part_meta, imports->ConstantMeta)) add(part_meta);
    }
    return layers;
}

}  // namespace

VANTOREL_MODULE(entrystagemaker, m) {
    br::Module mod(m);
    imports = new Imports{
        py::module_::import("vantorel3.meta.metas.fixedprofile").attr("ConstantMeta"),
        py::module_::import("vantorel3.meta.metas.calendarprofile").attr("DatetimeMeta"),
        py::module_::import("vantorel3.meta.meta").attr("Meta"),
        py::module_::import("vantorel3.layer.entrystages.entrystage").attr("InputLayer"),
        py::module_::import("vantorel3.layer.entrystages.identityentry").attr("PassThroughInput"),
    };
    m.attr("ConstantMeta") = imports->ConstantMeta;
    m.attr("DatetimeMeta") = imports->DatetimeMeta;
    m.attr("Meta") = imports->Meta;
    m.attr("InputLayer") = imports->InputLayer;
    m.attr("PassThroughInput") = imports->PassThroughInput;

    py::object List = py::module_::import("typing").attr("List");
    // The factory has no base class, as the empty tuple shows, and no instance state; it only
    // groups the static method.
    br::ClassBuilder b(mod, "InputLayerFactory", py::tuple());
    b.doc("Maps one column's meta to the input layers of its features.");
    b.staticmethod("get_entrystage", {br::arg("meta").annotate(imports->Meta)}, get_entrystage,
                   "Returns new input layers for one meta: for a datetime column, its timestamp and its\n"
                   "non-constant calendar parts; for any other meta, one pass-through input.",
                   List[imports->InputLayer]);
    b.build();
}
