// The meta of a continuous column: its quantile grid, and the intervals and
// minimum of an integer column whose values are all distinct.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace br = vantorel::bridge;
namespace py = pybind11;

using namespace vantorel::meta;

VANTOREL_MODULE(numericprofile, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    py::object Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    py::object MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    m.attr("Meta") = Meta;
    m.attr("MissingValueMeta") = MissingValueMeta;
    py::object Optional = typing.attr("Optional"), List = typing.attr("List");

    br::ClassBuilder b(mod, "AffineMeta", py::make_tuple(Meta));
    auto cls_cell = b.cls_cell();
    b.doc("Meta class to store information about columns which are to be treated as containing floats.\n"
          "\n"
          "Attributes:\n"
          "    quantiles: quantiles to be used to discretize the column.\n"
          "    nature: the nature of the column, must be continuous.\n"
          "    gapprofile: the meta for the missing value indicator.\n"
          "    min_value: minimum value in column. Only extracted for ColumnType.INTEGER columns.\n"
          "    intervals: list of unique intervals between entries. Only extracted for\n"
          "    ColumnType.INTEGER columns.");
    b.annotation("nature", typing.attr("Literal")[Nature.attr("CONTINUOUS")]);
    b.attr("nature", Nature.attr("CONTINUOUS"));
    b.annotation("quantiles_", Optional[List[br::builtin("float")]]);
    b.attr("quantiles_", br::field(py::none(), "Quantile bin edges used in feature pipeline preprocessing.", items(1)));
    b.annotation("min_value", Optional[br::builtin("int")]);
    b.attr("min_value", br::field(py::none(), "Minimum value present in column."));
    b.annotation("intervals", Optional[List[br::builtin("int")]]);
    b.attr("intervals", br::field(py::none(), "List of the unique intervals between entries within the column.", items(1)));

    lazy_property(b, "quantiles", "quantiles_");
    py::object setter = lazy_setter(b, "quantiles", "quantiles_", true);

    b.method("get_config", {"self"}, [cls_cell](const br::Args &a) -> py::object {
        py::dict d = br::super_attr(*cls_cell, a[0], "get_config")();
        d["quantiles"] = a[0].attr("quantiles");
        d["intervals"] = a[0].attr("intervals");
        d["min_value"] = a[0].attr("min_value");
        return d;
    });
    b.classmethod("from_dict", {"cls", br::arg("d").is(&PyDict_Type)}, [cls_cell](const br::Args &a) -> py::object {
        return rebuild(a[0], a[1], *cls_cell,
                       {"name", "observed_dtype", "quantiles", "gapprofile", "intervals", "min_value"});
    });
    b.attr("Config", make_config(Meta, setter, {{"observed_dtype_", "observed_dtype"}, {"quantiles_", "quantiles"}}));

    py::object AffineMeta = b.build();
    AffineMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
}
