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

// Defines AffineMeta on Meta. MissingValueMeta is imported first so that gapprofile has built it
// before the forward reference is resolved at the end.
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
    b.doc("Meta class to store information about columns which are to be treated as containing floats.\n"
          "\n"
          "Attributes:\n"
          "    quantiles: quantiles to be used to discretize the column.\n"
          "    nature: the nature of the column, must be continuous.\n"
          "    gapprofile: the meta for the missing value indicator.\n"
          "    min_value: minimum value in column. Only extracted for ColumnType.INTEGER columns.\n"
          "    intervals: list of unique intervals between entries. Only extracted for\n"
          "    ColumnType.INTEGER columns.");
    // Fixed to CONTINUOUS, unlike the categorical metas.
    b.annotation("nature", typing.attr("Literal")[Nature.attr("CONTINUOUS")]);
    b.attr("nature", Nature.attr("CONTINUOUS"));
    b.annotation("quantiles_", Optional[List[br::builtin("float")]]);
    // Defaults to None. The Config mapping pairs quantiles_ with quantiles, the key used by
    // from_dict and get_config.
    b.attr("quantiles_", br::field(py::none(), "Quantile bin edges used in feature pipeline preprocessing.", items(1)));
    // The factory fills min_value and intervals only for INTEGER or LONG columns whose distinct
    // count equals the row count, and leaves both None otherwise.
    b.annotation("min_value", Optional[br::builtin("int")]);
    b.attr("min_value", br::field(py::none(), "Minimum value present in column."));
    b.annotation("intervals", Optional[List[br::builtin("int")]]);
    // The factory takes these from the data interface's get_unique_diff.
    b.attr("intervals", br::field(py::none(), "List of the unique intervals between entries within the column.", items(1)));

    // This setter is the one make_config receives.
    py::object setter = lazy_field(b, "quantiles", "quantiles_", true);

    get_config_method(b, {"quantiles", "intervals", "min_value"});
    // from_dict takes intervals and min_value under their own names, since Config gives them no
    // stored alias.
    from_dict_method(b, {"name", "observed_dtype", "quantiles", "gapprofile", "intervals", "min_value"});
    b.attr("Config", make_config(Meta, setter, {{"observed_dtype_", "observed_dtype"}, {"quantiles_", "quantiles"}}));

    py::object AffineMeta = b.build();
    // Resolves the MissingValueMeta forward reference once the class exists.
    AffineMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
}
