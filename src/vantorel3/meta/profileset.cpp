// The metas of one table: a read-only mapping from column name to meta.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

// Imports Meta and MetaFactory and re-exports them as module attributes, then builds one class,
// MetaCollection, whose methods read only the two instance attributes that __init__ sets: _metas
// and _num_rows.
VANTOREL_MODULE(profileset, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    py::object MetaFactory = py::module_::import("vantorel3.meta.profilemaker").attr("MetaFactory");
    py::module_ typehelpers = py::module_::import("vantorel3.utils.typehelpers");
    py::object check_config = typehelpers.attr("assert_dict_is_config_for_class");
    py::object get_registry = typehelpers.attr("get_registry");
    // The data interface names the type of the table argument only.
    py::object frameport_type = vantorel::meta::frameport_annotation();
    m.attr("Meta") = Meta;
    m.attr("MetaFactory") = MetaFactory;
    // Subscripting typing.Mapping with (str, Meta) gives a base class that supplies keys, items,
    // values, get, __contains__ and equality, built on the __getitem__, __len__ and __iter__
    // defined below.
    py::object Mapping = typing.attr("Mapping")[py::make_tuple(br::str_type(), Meta)];

    br::ClassBuilder b(mod, "MetaCollection", py::make_tuple(Mapping));
    // from_frameport builds through this cell, so it always yields MetaCollection itself, while
    // from_dict calls cls and so keeps a subclass.
    auto cls_cell = b.cls_cell();
    b.doc("The metas of the columns of one table, keyed by column name in column order.");

    // num_rows must be an int. metas must support len() and be iterable twice, since it is walked
    // once for the name check and once to fill the dict.
    b.method("__init__", {"self", "metas", br::arg("num_rows").is(&PyLong_Type)}, [](const br::Args &a) -> py::object {
        py::handle metas = a[1];
        py::set names;
        for (auto meta : metas) names.add(meta.attr("name"));
        // Duplicate names make the set smaller than the input: for names a, b, a the set has 2
        // entries against 3 metas, so this raises. The name check runs before the num_rows check.
        if (py::len(names) != py::len(metas))
            br::raise_value_error("Cannot create MetaCollection from Metas with the same name. Names given: " +
                                  br::repr(names) + ".");
        py::dict by_name;
        // The dict keeps insertion order, so iteration and the metas property follow the order of
        // the given metas.
        for (auto meta : metas) by_name[meta.attr("name")] = meta;
        // The Python comparison num_rows < 1 rejects 0 and negatives and accepts 1. A negative r
        // means the comparison itself raised.
        int r = PyObject_RichCompareBool(a[2].ptr(), py::int_(1).ptr(), Py_LT);
        if (r < 0) throw py::error_already_set();
        if (r == 1)
            br::raise_value_error("Cannot create MetaCollection with num_rows=" + br::str(a[2]) +
                                  ". Must be strictly greater than 0.");
        a[0].attr("_metas") = by_name;
        a[0].attr("_num_rows") = a[2];
        return py::none();
    });

    b.method("__getitem__", {"self", br::arg("key").is(&PyUnicode_Type)}, [](const br::Args &a) -> py::object {
        // A missing name raises the dict's own KeyError, carrying that name.
        PyObject *v = PyObject_GetItem(py::object(a[0].attr("_metas")).ptr(), a[1].ptr());
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    });
    b.method("__len__", {"self"}, [](const br::Args &a) -> py::object { return py::int_(py::len(a[0].attr("_metas"))); });
    b.method("__iter__", {"self"}, [](const br::Args &a) -> py::object {
        return py::reinterpret_steal<py::object>(PyObject_GetIter(py::object(a[0].attr("_metas")).ptr()));
    });
    // Returns a new list on each access, so changing it leaves the collection as it was.
    b.property("metas", [](const br::Args &a) -> py::object { return py::list(a[0].attr("_metas").attr("values")()); });
    b.property("num_rows", [](const br::Args &a) -> py::object { return a[0].attr("_num_rows"); });

    b.method("get_config", {"self"}, [](const br::Args &a) -> py::object {
        py::dict metas;
        for (auto item : py::dict(a[0].attr("_metas"))) metas[item.first] = item.second.attr("get_config")();
        py::dict d;
        // Records the name of the object's actual class, which from_dict checks against cls.
        d["__class__"] = py::type::of(a[0]).attr("__name__");
        d["metas"] = metas;
        d["num_rows"] = a[0].attr("num_rows");
        return d;
    });

    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type)},
                  [Meta, check_config, get_registry](const br::Args &a) -> py::object {
        // The config is validated against cls before any of its keys are read.
        check_config(a[1], a[0]);
        py::object registry = get_registry(Meta);
        py::list metas;
        for (auto config : br::get_key(a[1], "metas").attr("values")()) {
            // Each meta config names its own class, and the Meta registry maps that name to the
            // class whose from_dict rebuilds it. The keys of "metas" are not used.
            py::object cls = registry[br::get_key(config, "__class__")];
            metas.append(cls.attr("from_dict")(config));
        }
        py::object num_rows = br::get_key(a[1], "num_rows");
        // Going through cls reruns the __init__ checks on the rebuilt metas and num_rows.
        return py::reinterpret_borrow<py::object>(a[0])(py::arg("metas") = metas, py::arg("num_rows") = num_rows);
    });

    b.classmethod("from_frameport",
                  {"cls", br::arg("frameport").annotate(frameport_type),
                   br::arg("meta_overrides").is_optional(&PyList_Type).def_none(),
                   br::arg("num_quantiles").is(&PyLong_Type).def(py::int_(100)),
                   br::arg("min_num_unique").is(&PyLong_Type).def(py::int_(10))},
                  [cls_cell, MetaFactory](const br::Args &a) -> py::object {
                      py::handle fp = a[1];
                      if (py::len(fp.attr("columns")) == 0)
                          br::raise_value_error("Cannot extract meta information from a dataset with no columns");
                      // Both None and an empty list become a fresh empty list.
                      py::list overrides = (a.is_none(2) || py::len(a[2]) == 0) ? py::list()
                                                                               : py::reinterpret_borrow<py::list>(a[2]);
                      py::list names;
                      for (auto o : overrides) names.append(o[py::str("name")]);
                      // Every override must carry a "name" key, and all those names must exist as
                      // columns before any meta is made.
                      fp.attr("assert_column_names_exist")(names, "Passed in via meta_overrides.");
                      py::object factory = MetaFactory(py::arg("frameport") = fp, py::arg("num_quantiles") = a[3],
                                                       py::arg("min_num_unique") = a[4]);
                      py::object metas = factory.attr("get_metas")(overrides);
                      // num_rows comes from the data interface, so a table with no rows fails the
                      // num_rows check in __init__.
                      return (*cls_cell)(py::arg("metas") = metas, py::arg("num_rows") = fp.attr("num_rows"));
                  });

    b.build();
}
