// The meta of a column that holds a single value apart from its missing values.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace br = vantorel::bridge;
namespace py = pybind11;

using namespace vantorel::meta;

VANTOREL_MODULE(fixedprofile, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    py::object Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    py::object MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    m.attr("Meta") = Meta;
    m.attr("MissingValueMeta") = MissingValueMeta;
    py::object Optional = typing.attr("Optional"), List = typing.attr("List");

    br::ClassBuilder b(mod, "ConstantMeta", py::make_tuple(Meta));
    b.doc("Meta class to store information about columns which contain a single non-missing value\n"
          "\n"
          "Attributes:\n"
          "    categories: the single value in the column.\n"
          "    nature: the nature of the column, must be categorical.\n"
          "    gapprofile: the meta for the missing value indicator.");
    b.annotation("categories_", Optional[List[typing.attr("Any")]]);
    // items(1, 1) sets both min_items and max_items to 1, so a set value holds exactly one
    // element.
    b.attr("categories_", br::field(py::none(), "The unique value in the column", items(1, 1)));
    b.annotation("nature", typing.attr("Literal")[Nature.attr("CATEGORICAL")]);
    b.attr("nature", Nature.attr("CATEGORICAL"));

    // With list_only, set_categories declares its argument with the list type.
    py::object setter = lazy_field(b, "categories", "categories_", true);

    // Adds categories to Meta's config. It is read through the lazy property, so an unset value
    // raises.
    get_config_method(b, {"categories"});
    from_dict_method(b, {"name", "observed_dtype", "categories", "gapprofile"});
    // The Meta base's keep_untouched is inherited, and categories_ is exposed under the alias
    // categories.
    b.attr("Config", make_config(Meta, setter, {{"observed_dtype_", "observed_dtype"}, {"categories_", "categories"}}));

    py::object ConstantMeta = b.build();
    // Resolves the gapprofile annotation inherited from Meta as a string.
    ConstantMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
}
