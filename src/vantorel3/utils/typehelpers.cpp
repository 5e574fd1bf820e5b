// Class registries (bare class name to class over a base and all of its
// subclasses) and the check that a tagged config belongs to a class.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Recursively get all subclasses.
py::set get_all_subclasses(py::handle cls) {
    // __subclasses__ lists only the direct subclasses that are still alive, so deeper levels are
    // reached by recursion.
    py::set start(cls.attr("__subclasses__")());
    // found starts as a copy, so the loop below can iterate over start while found grows.
    py::set found = py::reinterpret_steal<py::set>(PySet_New(start.ptr()));
    if (!found) throw py::error_already_set();
    for (py::handle sub : start) {
        py::set deeper = get_all_subclasses(sub);
        // A class reached through two parents is found twice, but the set keeps it only once.
        found.attr("update")(deeper);
    }
    return found;
}

}  // namespace

VANTOREL_MODULE(typehelpers, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    // These typing names are re-exported as attributes of the module.
    for (const char *name : {"Dict", "Set", "Type", "TypeVar"}) m.attr(name) = typing.attr(name);
    py::object C = typing.attr("TypeVar")("C");
    m.attr("C") = C;
    py::object Type = typing.attr("Type");

    mod.def("get_registry", {br::arg("cls").annotate(Type[C])},
            [](const br::Args &a) -> py::object {
                py::handle cls = a[0];
                py::set subclasses = get_all_subclasses(cls);
                py::dict registry;
                // Set order is arbitrary, so when two subclasses share a __name__, which one the
                // registry keeps is not fixed.
                for (py::handle sub : subclasses) registry[sub.attr("__name__")] = sub;
                // The base class is written last, so it replaces any subclass that has the same
                // name.
                registry[cls.attr("__name__")] = cls;
                return registry;
            },
            "Maps the name of `cls` and of every subclass of it, direct or indirect, to the class.\n\n"
            "The base class wins over a subclass of the same name.",
            typing.attr("Dict")[py::make_tuple(br::str_type(), Type[C])]);

    mod.def("assert_dict_is_config_for_class",
            {br::arg("d").is(&PyDict_Type).annotate(typing.attr("Dict")), br::arg("cls").annotate(Type)},
            [](const br::Args &a) -> py::object {
                // When br::assertions_enabled reports false, the check is skipped and nothing is
                // read from d.
                if (!br::assertions_enabled()) return py::none();
                py::handle d = a[0], cls = a[1];
                // A d without a "__class__" entry raises from this lookup rather than failing the
                // assertion.
                py::object tag = py::reinterpret_borrow<py::dict>(d)[py::str("__class__")];
                py::object name = cls.attr("__name__");
                // PyObject_RichCompareBool treats the same object as equal before calling __eq__;
                // a comparison that raises is passed on.
                int same = PyObject_RichCompareBool(tag.ptr(), name.ptr(), Py_EQ);
                if (same < 0) throw py::error_already_set();
                if (same) return py::none();
                // The message reads both values again, so a tag of "Foo" checked against a class
                // Bar reads "...config for the Foo class, not this class which is a Bar. ...".
                py::object tag_again = py::reinterpret_borrow<py::dict>(d)[py::str("__class__")];
                py::object name_again = cls.attr("__name__");
                br::raise_assertion("The supplied dictionary is a config for the " + br::str(tag_again) +
                                    " class, not this class which is a " + br::str(name_again) +
                                    ". Please supply a config for the correct class in order to instantiate it "
                                    "using from_dict.");
            },
            "Checks that the config `d` was written by `cls` (its \"__class__\" entry).",
            py::none());
}
