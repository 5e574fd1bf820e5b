// The meta of a column's missing-value indicator column.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <cmath>
#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

using namespace vantorel::meta;

// Defines MissingValueMeta and, once it is built, hands the class back to the base Meta and to the
// meta module. Code that reads it from either place therefore depends on this module having been
// imported.
VANTOREL_MODULE(gapprofile, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object ColumnType = py::module_::import("vantorel3.fieldkind").attr("ColumnType");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    py::module_ meta_module = py::module_::import("vantorel3.meta.meta");
    py::object Meta = meta_module.attr("Meta");
    m.attr("Meta") = Meta;
    py::object Literal = typing.attr("Literal"), List = typing.attr("List"), Any = typing.attr("Any");

    br::ClassBuilder b(mod, "MissingValueMeta", py::make_tuple(Meta));
    b.doc("Meta class to represent the missing values in columns");

    // The indicator is always a boolean, categorical column and has no missing-value meta of its
    // own: gapprofile is typed as NoneType and defaults to None.
    b.annotation("observed_dtype_", Literal[ColumnType.attr("BOOLEAN")]);
    b.attr("observed_dtype_", ColumnType.attr("BOOLEAN"));
    b.annotation("nature", Literal[Nature.attr("CATEGORICAL")]);
    b.attr("nature", Nature.attr("CATEGORICAL"));
    b.annotation("gapprofile", py::type::of(py::none()));
    b.attr("gapprofile", py::none());

    b.annotation("missing_value_indices", List[br::builtin("int")]);
    b.attr("missing_value_indices", br::field(py::ellipsis(), "Internal representation of missing types.", items(1)));
    b.annotation("possible_missing_values", List[Any]);
    b.attr("possible_missing_values",
           br::field(py::ellipsis(),
                 "List of possible missing values. The length of this list is equal to the number of missing value types.",
                 items(1)));
    b.annotation("frequencies", List[br::builtin("float")]);
    b.attr("frequencies",
           br::field(py::ellipsis(), "Frequency of missing value types as a proportion of total number of missing values.",
                 items(1)));
    // proportion_missing must lie in [0, 1]. The factory derives it as missing count over row
    // count; for example, 3 missing of 12 rows gives 0.25.
    py::dict bounds;
    bounds["ge"] = 0;
    bounds["le"] = 1;
    b.annotation("proportion_missing", br::builtin("float"));
    b.attr("proportion_missing", br::field(py::ellipsis(), "Proportion of values that are missing in column.", bounds));

    // Field check on missing_value_indices. An empty list fails, and so does any repeat, found by
    // comparing the list's length with that of its set: [0, 1, 1] gives a set of two against three
    // entries. The codes must be hashable to build the set.
    py::object unique = b.function("missing_values_must_be_unique", {"cls", "v"}, [](const br::Args &a) -> py::object {
        py::list codes = py::reinterpret_borrow<py::list>(a[1]);
        py::set distinct(codes);
        if (py::len(codes) == 0 || py::len(distinct) != py::len(codes))
            br::raise_value_error("Missing value indices must be unique.");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("missing_values_must_be_unique",
           br::field_check(unique, "missing_value_indices", true));

    // Sums the frequencies as doubles. A conversion failure leaves a Python error set, which is
    // raised after the loop.
    py::object sum_one = b.function("frequencies_must_sum_to_one", {"cls", "v"}, [](const br::Args &a) -> py::object {
        py::list freqs = py::reinterpret_borrow<py::list>(a[1]);
        double s = 0.0;
        for (auto f : freqs) s += PyFloat_AsDouble(f.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        // A quarter of the spacing of 32-bit floats at 1.0 per frequency.
        double atol = static_cast<double>(py::len(freqs)) * std::ldexp(1.0, -25);
        // With four frequencies the tolerance is 4 × 2^-25 = 2^-23, about 1.19e-7. The negated
        // form makes a NaN sum fail too.
        if (!(std::fabs(s - 1.0) <= atol))
            br::raise_value_error("The frequencies must sum to one, got " + br::repr(py::float_(s)) + ".");
        return py::reinterpret_borrow<py::object>(a[1]);
    });
    b.attr("frequencies_must_sum_to_one", br::field_check(sum_one, "frequencies", true));

    py::object same_len = b.function("frequencies_must_have_same_length_as_missing_value_indices", {"cls", "values"},
                                     [](const br::Args &a) -> py::object {
                                         // Root check on the whole values dict. Two indices with
                                         // three frequencies raise, since each frequency belongs
                                         // to one missing-value code.
                                         py::dict values = py::reinterpret_borrow<py::dict>(a[1]);
                                         if (py::len(values["frequencies"]) != py::len(values["missing_value_indices"]))
                                             br::raise_value_error(
                                                 "The number of frequencies must be equal to the number of missing values.");
                                         return py::reinterpret_borrow<py::object>(a[1]);
                                     });
    b.attr("frequencies_must_have_same_length_as_missing_value_indices",
           br::root_check(same_len, true));

    // The indicator's codes double as its categories, so num_categories counts the kinds of
    // missing value.
    b.property("categories", [](const br::Args &a) -> py::object { return a[0].attr("missing_value_indices"); });
    b.property("num_categories", [](const br::Args &a) -> py::object {
        return py::int_(py::len(a[0].attr("missing_value_indices")));
    });

    get_config_method(b, {"missing_value_indices", "frequencies", "proportion_missing", "possible_missing_values"});

    // observed_dtype is left out of from_dict since the class fixes it to BOOLEAN.
    from_dict_method(b, {"name", "missing_value_indices", "frequencies", "proportion_missing", "possible_missing_values"});

    // The other metas pass a lazy-field setter here; this class hands make_config its uniqueness
    // check instead.
    b.attr("Config", make_config(Meta, unique, {{"observed_dtype_", "observed_dtype"}}));

    py::object MissingValueMeta = b.build();
    MissingValueMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
    // Complete the base's reference to this kind (see the meta module).
    Meta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
    // Publishing the class on the meta module lets code that imports from there find it once this
    // module has run.
    meta_module.attr("MissingValueMeta") = MissingValueMeta;
}
