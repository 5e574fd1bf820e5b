// The meta of a column modelled as a set of categories.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace br = vantorel::bridge;
namespace py = pybind11;

using namespace vantorel::meta;

// Defines CategoricalMeta on Meta. It uses the same import order as BooleanMeta, so
// MissingValueMeta is built before its forward reference is resolved at the end.
VANTOREL_MODULE(labelprofile, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    py::object Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    py::object MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    m.attr("Meta") = Meta;
    m.attr("MissingValueMeta") = MissingValueMeta;
    py::object Optional = typing.attr("Optional"), List = typing.attr("List");

    br::ClassBuilder b(mod, "CategoricalMeta", py::make_tuple(Meta));
    b.doc("Meta class to store information about columns which are to be treated as categorical.\n"
          "\n"
          "Attributes:\n"
          "    categories: the distinct values of the column.\n"
          "    frequencies: the relative frequency of each category, in the order of the categories.\n"
          "    nature: the nature of the column, must be categorical.\n"
          "    gapprofile: the meta for the missing value indicator.");
    b.annotation("categories_", Optional[List[typing.attr("Any")]]);
    // Both lists default to None. The Config mapping below pairs categories_ and frequencies_ with
    // the names categories and frequencies used by from_dict and get_config.
    b.attr("categories_", br::field(py::none(), "List of distinct categories in the column.", items(2)));
    b.annotation("frequencies_", Optional[List[br::builtin("float")]]);
    b.attr("frequencies_", br::field(py::none(), "List of frequencies of categories in the column.", items(2)));
    b.annotation("nature", typing.attr("Literal")[Nature.attr("CATEGORICAL")]);
    b.attr("nature", Nature.attr("CATEGORICAL"));

    // The trailing false differs from the true that BooleanMeta and AffineMeta pass. Only the
    // categories setter goes to make_config.
    py::object setter = lazy_field(b, "categories", "categories_", false);
    lazy_field(b, "frequencies", "frequencies_", false);

    // Sum check shared with BooleanMeta; the class name passed here is the only difference.
    b.attr("freqs_sum_to_one", br::root_check(frequency_sum_check(b, "CategoricalMeta"), true));
    // Root check that runs only while assertions are enabled. It reads the stored names with get,
    // so it passes when either list is absent or None. Otherwise unequal lengths, such as three
    // categories with two frequencies, raise an AssertionError naming the column.
    py::object same_length = b.function("len_freqs_categs_equal", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::object values = py::reinterpret_borrow<py::object>(a[1]);
        if (!br::assertions_enabled()) return values;
        py::object freqs = values.attr("get")("frequencies_");
        py::object cats = values.attr("get")("categories_");
        if (freqs.is_none() || cats.is_none()) return values;
        if (py::len(freqs) != py::len(cats))
            br::raise_assertion("len of frequencies and categories used to create CategoricalMeta '" +
                                br::str(values.attr("get")("name")) + "' are not equal");
        return values;
    });
    b.attr("len_freqs_categs_equal", br::root_check(same_length, true));

    get_config_method(b, {"categories", "frequencies"});
    from_dict_method(b, {"name", "observed_dtype", "categories", "frequencies", "gapprofile"});
    // Counts through the categories attribute rather than the stored categories_ list.
    b.property("num_categories", [](const br::Args &a) -> py::object {
        return py::int_(py::len(a[0].attr("categories")));
    });
    b.attr("Config", make_config(Meta, setter,
                                 {{"observed_dtype_", "observed_dtype"}, {"categories_", "categories"}, {"frequencies_", "frequencies"}}));

    py::object CategoricalMeta = b.build();
    // Resolves the MissingValueMeta forward reference for this class now that it is built.
    CategoricalMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
}
