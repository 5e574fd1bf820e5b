// The meta of a boolean column: its two values and their frequencies.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace br = vantorel::bridge;
namespace py = pybind11;

using namespace vantorel::meta;

// Runs when the module is imported and defines BooleanMeta as a subclass of Meta. Importing
// MissingValueMeta from gapprofile first also runs that module's set-up, which completes the base
// class's forward reference.
VANTOREL_MODULE(flagprofile, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    py::object Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    py::object MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    // Meta and MissingValueMeta are re-exported so they can also be reached through this module.
    m.attr("Meta") = Meta;
    m.attr("MissingValueMeta") = MissingValueMeta;
    py::object Optional = typing.attr("Optional"), List = typing.attr("List");

    br::ClassBuilder b(mod, "BooleanMeta", py::make_tuple(Meta));
    b.doc("Meta class to store information about boolean columns.\n"
          "\n"
          "Attributes:\n"
          "    categories: the two values of the column, in the order of the data.\n"
          "    frequencies: the relative frequency of each of the two values.\n"
          "    nature: the nature of the column, must be categorical.\n"
          "    gapprofile: the meta for the missing value indicator.");
    b.annotation("categories_", Optional[List[typing.attr("Any")]]);
    // Defaults to None. The Config mapping below pairs the stored name categories_ with
    // categories, the key that from_dict and get_config use.
    b.attr("categories_",
           br::field(py::none(), "List of distinct categories in the column. Length two for BooleanMeta.", items(2, 2)));
    b.annotation("frequencies_", Optional[List[br::builtin("float")]]);
    b.attr("frequencies_", br::field(py::none(), "List of frequencies of categories in the column. Length two for BooleanMeta.",
                                 items(2, 2)));
    b.annotation("nature", typing.attr("Literal")[Nature.attr("CATEGORICAL")]);
    b.attr("nature", Nature.attr("CATEGORICAL"));

    // Only the setter returned for categories reaches make_config; the one for frequencies is not
    // kept.
    py::object setter = lazy_field(b, "categories", "categories_", true);
    lazy_field(b, "frequencies", "frequencies_", true);

    // Root check built by the shared frequency_sum_check, run on the whole set of values; the
    // class name is passed to it.
    b.attr("freqs_sum_to_one", br::root_check(frequency_sum_check(b, "BooleanMeta"), true));

    get_config_method(b, {"categories", "frequencies"});
    from_dict_method(b, {"name", "observed_dtype", "categories", "frequencies", "gapprofile"});
    b.attr("Config", make_config(Meta, setter,
                                 {{"observed_dtype_", "observed_dtype"}, {"categories_", "categories"}, {"frequencies_", "frequencies"}}));

    py::object BooleanMeta = b.build();
    // Resolves the forward reference to MissingValueMeta for this class, as gapprofile does for
    // the base.
    BooleanMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
}
