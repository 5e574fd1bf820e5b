// The meta of a date or timestamp column: its unix timestamp as a continuous
// meta and its calendar parts as categorical or constant metas.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace br = vantorel::bridge;
namespace py = pybind11;

using namespace vantorel::meta;

namespace {

// One checked calendar part: its key in the validated values, inclusive low and high bounds, and
// the start of the assertion message.
struct PartRange {
    const char *field;
    long low, high;
    const char *prefix;
};

// The hour key has no trailing underscore because hour_meta is a plain field. The year has no
// entry, so its categories are never range-checked.
const PartRange kRanges[] = {
    {"hour_meta", 0, 23, "Categories used to create hour_meta of datetime meta not within allowed range of 0-23: "},
    {"dow_meta_", 0, 7, "Categories used to create dow_meta not within allowed range of 0-7: "},
    {"day_meta_", 1, 31, "Categories used to create day_meta not within allowed range of 1-31: "},
    {"month_meta_", 1, 12, "Categories used to create month_meta not within allowed range of 1-12: "},
};

}  // namespace

VANTOREL_MODULE(calendarprofile, m) {
    br::Module mod(m);
    py::module_ typing = py::module_::import("typing");
    py::object Nature = py::module_::import("vantorel3.nature").attr("Nature");
    py::object Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    py::object MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    py::object AffineMeta = py::module_::import("vantorel3.meta.metas.numericprofile").attr("AffineMeta");
    py::object CategoricalMeta = py::module_::import("vantorel3.meta.metas.labelprofile").attr("CategoricalMeta");
    py::object ConstantMeta = py::module_::import("vantorel3.meta.metas.fixedprofile").attr("ConstantMeta");
    m.attr("Meta") = Meta;
    m.attr("MissingValueMeta") = MissingValueMeta;
    m.attr("AffineMeta") = AffineMeta;
    m.attr("CategoricalMeta") = CategoricalMeta;
    m.attr("ConstantMeta") = ConstantMeta;
    py::object Optional = typing.attr("Optional");
    // Each calendar part is either categorical or constant, or None while unset.
    py::object Part = Optional[typing.attr("Union")[py::make_tuple(CategoricalMeta, ConstantMeta)]];

    br::ClassBuilder b(mod, "DatetimeMeta", py::make_tuple(Meta));
    auto cls_cell = b.cls_cell();
    b.doc("Meta class to store information about date and timestamp columns.\n"
          "\n"
          "Attributes:\n"
          "    unix_meta: the meta of the column as a unix timestamp.\n"
          "    hour_meta, dow_meta, day_meta, month_meta, year_meta: the metas of its calendar parts.\n"
          "    nature: the nature of the column, must be continuous.\n"
          "    gapprofile: the meta for the missing value indicator.");
    // Narrows the inherited nature to the single value CONTINUOUS.
    b.annotation("nature", typing.attr("Literal")[Nature.attr("CONTINUOUS")]);
    b.attr("nature", Nature.attr("CONTINUOUS"));
    b.annotation("unix_meta_", Optional[AffineMeta]);
    b.attr("unix_meta_", br::field(py::none(), "Meta object containing metadata regarding the unix timestamp"));
    b.annotation("hour_meta", Part);
    b.attr("hour_meta", br::field(py::none(), "Meta object containing metadata regarding the hour portion of the timestamp"));
    b.annotation("dow_meta_", Part);
    b.attr("dow_meta_",
           br::field(py::none(), "Meta object containing metadata regarding the day-of-week portion of the timestamp"));
    b.annotation("day_meta_", Part);
    b.attr("day_meta_",
           br::field(py::none(), "Meta object containing metadata regarding the day of month portion of the timestamp"));
    b.annotation("month_meta_", Part);
    b.attr("month_meta_", br::field(py::none(), "Meta object containing metadata regarding the month portion of the timestamp"));
    b.annotation("year_meta_", Part);
    b.attr("year_meta_", br::field(py::none(), "Meta object containing metadata regarding the year portion of the timestamp"));

    py::object setter;
    // hour_meta is left out, so it stays a plain optional field with no property or setter. Only
    // the last setter is kept, because make_config uses only its type.
    for (const char *part : {"unix_meta", "dow_meta", "day_meta", "month_meta", "year_meta"}) {
        std::string f = std::string(part) + "_";
        setter = lazy_field(b, part, f.c_str(), false);
    }

    py::object range_check = b.function(
        "check_categories_are_within_allowed_limits", {"cls", "values"}, [](const br::Args &a) -> py::object {
            py::object values = py::reinterpret_borrow<py::object>(a[1]);
            if (!br::assertions_enabled()) return values;
            for (const auto &r : kRanges) {
                // Values are keyed by field name, so most parts are looked up with their trailing
                // underscore.
                py::object part = values.attr("get")(r.field);
                if (part.is_none()) continue;
                py::object cats = part.attr("categories_");
                if (cats.is_none()) continue;
                py::set distinct(cats);
                py::set allowed;
                // The allowed set holds the ints low to high inclusive, for example 1 to 12 for
                // months.
                for (long v = r.low; v <= r.high; ++v) allowed.add(py::int_(v));
                // For example, month categories [1, 12, 13] give {1, 12, 13}, which is not a
                // subset of 1..12. The assertion message then ends with that set's repr.
                if (!distinct.attr("issubset")(allowed).cast<bool>())
                    br::raise_assertion(std::string(r.prefix) + br::repr(distinct));
            }
            return values;
        });
    b.attr("check_categories_are_within_allowed_limits", br::root_check(range_check, true));

    b.method("get_config", {"self"}, [cls_cell](const br::Args &a) -> py::object {
        py::dict d = br::super_attr(*cls_cell, a[0], "get_config")();
        // The unix part and the four parts in the loop below go through lazy properties, so any of
        // them unset raises. Only hour_meta may be written as None.
        d["unix_meta"] = a[0].attr("unix_meta").attr("get_config")();
        py::object hour = a[0].attr("hour_meta");
        d["hour_meta"] = hour.is_none() ? py::object(py::none()) : py::object(hour.attr("get_config")());
        for (const char *part : {"dow_meta", "day_meta", "month_meta", "year_meta"})
            d[part] = a[0].attr(part).attr("get_config")();
        return d;
    });
    // These keys are passed to the constructor as keywords, so their order does not matter to
    // pydantic.
    from_dict_method(b, {"name", "observed_dtype", "unix_meta", "hour_meta", "dow_meta", "day_meta", "month_meta",
                         "year_meta", "gapprofile"});
    py::dict extra;
    // With smart_union, pydantic 1 tries exact type matches in the Union first, so a ConstantMeta
    // part is not coerced into a CategoricalMeta.
    extra["smart_union"] = true;
    // Passing Meta extends its keep_untouched. hour_meta needs no alias because its field name is
    // already public.
    b.attr("Config", make_config(Meta, setter,
                                 {{"observed_dtype_", "observed_dtype"},
                                  {"unix_meta_", "unix_meta"},
                                  {"dow_meta_", "dow_meta"},
                                  {"day_meta_", "day_meta"},
                                  {"month_meta_", "month_meta"},
                                  {"year_meta_", "year_meta"}},
                                 extra));

    py::object DatetimeMeta = b.build();
    // Resolves the gapprofile annotation inherited from Meta as a string forward reference.
    DatetimeMeta.attr("update_forward_refs")(py::arg("MissingValueMeta") = MissingValueMeta);
}
