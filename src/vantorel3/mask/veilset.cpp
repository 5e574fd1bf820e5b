// MaskCollection: masks keyed by their tuple of columns, applied in order;
// builds masks from a mask configuration list.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Neighbours, imported in the module's init.
struct Neighbours {
    py::object SynthesizerConfig, get_registry, Mask;
};
const Neighbours *nb = nullptr;

py::object store(py::handle self, py::handle masks) {
    py::dict keyed;
    for (py::handle mask : masks) keyed[py::tuple(mask.attr("columns"))] = mask;
    self.attr("masks") = keyed;
    return py::none();
}

py::object run(py::handle self, py::handle data, const char *operation) {
    py::object current = py::reinterpret_borrow<py::object>(data);
    py::dict masks = self.attr("masks");
    for (auto item : masks) current = item.second.attr(operation)(current);
    return current;
}

py::object from_config(const br::Args &a) {
    py::handle cls = a[0];
    py::dict train;
    train["masks"] = a[1];
    py::object kwargs = nb->SynthesizerConfig(py::arg("train") = train).attr("get_train_kwargs")();
    py::object entries = kwargs[py::str("masks")];
    if (!entries.is_none()) entries = br::check_result(entries, &PyList_Type, "list");
    py::iterator it = py::iter(entries);  // None: "'NoneType' object is not iterable"

    py::object registry = nb->get_registry(nb->Mask);
    py::list masks;
    for (; it != py::iterator::sentinel(); ++it) {
        py::handle entry = *it;
        py::object type = entry.attr("pop")("type");
        py::object mask_cls;
        if (PyUnicode_Check(type.ptr())) {
            mask_cls = registry[type];
        } else if (PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), nb->Mask.ptr()) == 1) {
            mask_cls = type;
        } else {
            // A configuration names a mask; it never hands over a callable to run.
            br::raise_type_error(std::string("Mask type must be the name of a Mask subclass or a Mask subclass, got ") +
                                 br::type_name(type));
        }
        py::object columns = entry.attr("pop")("columns");
        py::dict kw;
        kw["columns"] = columns;
        for (auto item : py::reinterpret_borrow<py::object>(entry).attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            kw[pair[0]] = pair[1];
        }
        masks.append(mask_cls(**kw));
    }
    return cls(py::arg("masks") = masks);
}

}  // namespace

VANTOREL_MODULE(veilset, m) {
    nb = new Neighbours{py::module_::import("vantorel3.schema").attr("SynthesizerConfig"),
                        py::module_::import("vantorel3.utils.typehelpers").attr("get_registry"),
                        py::module_::import("vantorel3.mask.mask").attr("Mask")};
    br::Module mod(m);
    br::ClassBuilder b(mod, "MaskCollection", py::tuple());
    b.doc("Class for storing and calling sequential methods with a collection of masks.");
    b.method("__init__", {"self", br::arg("masks").is(&PyList_Type)},
             [](const br::Args &a) -> py::object { return store(a[0], a[1]); });
    b.method("transform", {"self", "data"}, [](const br::Args &a) -> py::object { return run(a[0], a[1], "transform"); },
             "Applies every mask's transform in order and returns the last result.");
    b.method("inverse_transform", {"self", "data"},
             [](const br::Args &a) -> py::object { return run(a[0], a[1], "inverse_transform"); },
             "Applies every mask's inverse_transform, in the same order as transform.");
    b.classmethod("from_config", {"cls", br::arg("config").is(&PyList_Type)}, from_config,
                  "Builds a collection from a mask configuration list.");
    b.build();
}
