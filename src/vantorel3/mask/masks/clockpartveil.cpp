// TimeExtractionMask: replaces every date or date-time by one calendar or
// clock part of it (year, month, ..., microsecond), as an integer.
#include "vantorel3/mask/_shared/veilcommon.hpp"
#include "vantorel3/utils/_shared/civildate.hpp"

#include <cstdint>

namespace br = vantorel::bridge;
namespace py = pybind11;

using vantorel::utils::civil_from_days;
using vantorel::utils::days_from_civil;
using vantorel::utils::floor_div;
using vantorel::utils::iso_weekday;
using vantorel::utils::kDayNs;
using vantorel::utils::kNaT;

namespace {

// The member names, in the order that gives them the indexes 0 to 8 used by both extract and
// kernel, and the order TimePart is built in; reordering the list changes which part each switch
// case returns.
const char *const kParts[] = {"YEAR",        "MONTH",          "DAY_OF_MONTH",     "DAY_OF_WEEK",          "WEEK_OF_YEAR",
                              "HOUR_OF_DAY", "MINUTE_OF_HOUR", "SECOND_OF_MINUTE", "MICROSECOND_OF_SECOND"};
// Must equal the length of kParts, because part_index loops this many times over it.
constexpr int kNumParts = 9;

// Set once when the module loads, from a released reference, so it stays valid for every later
// call to part_index.
PyObject *g_time_part = nullptr;  // the TimePart enumeration (kept for the process)

// Position of `time_part` among the members, compared in member order; -1 when it equals none.
int part_index(py::handle time_part) {
    py::handle enum_cls(g_time_part);
    for (int i = 0; i < kNumParts; ++i)
        if (time_part.equal(enum_cls.attr(kParts[i]))) return i;
    return -1;
}

// ISO weekday of 1 January of `year`, from 1 for Monday to 7 for Sunday.
long first_weekday_of_year(py::handle year) {
    static br::Lazy date("datetime", "date");
    return date(year, 1, 1).attr("isoweekday")().cast<long>();
}

void validate_val(py::handle val) {
    static br::Lazy date("datetime", "date");
    if (!py::isinstance(val, *date)) {
        std::string type_text = br::str(py::type::handle_of(val));
        br::raise_value_error("Value must be a date or datetime type but received a " + type_text + " dtype.");
    }
}

// Masks one value: it validates the value through the instance's _validate_val hook, then picks
// the part by the index of time_part.
py::object extract(py::handle self, py::handle val) {
    self.attr("_validate_val")(val);
    py::object time_part = self.attr("time_part");
    const int part = part_index(time_part);
    static br::Lazy date("datetime", "date");
    switch (part) {
        case 0: return val.attr("year");
        case 1: return val.attr("month");
        case 2: return val.attr("day");
        case 3: return val.attr("isoweekday")();
        // Weeks start on Monday, and the week holding 1 January is week 1. Example: if 1 January
        // is a Sunday (weekday 7), its offset is 6, giving week 1; 2 January, a Monday, has offset
        // 7, giving week 2.
        case 4: {
            py::object year = val.attr("year");
            long day_of_year = val.attr("toordinal")().cast<long>() - date(year, 1, 1).attr("toordinal")().cast<long>() + 1;
            long offset = day_of_year + first_weekday_of_year(year) - 2;
            return py::int_(offset / 7 + 1);
        }
        case 5: case 6: case 7: case 8: {
            // A plain date has no clock, so every clock part of it is 0. It is matched by exact
            // type because a datetime is also a date.
            if (Py_TYPE(val.ptr()) == reinterpret_cast<PyTypeObject *>(date.get().ptr())) return py::int_(0);
            static const char *const attrs[] = {"hour", "minute", "second", "microsecond"};
            // Parts 5 to 8 map in order onto hour, minute, second and microsecond.
            return val.attr(attrs[part - 5]);
        }
        default:
            br::raise_value_error("The TimePart entered is not supported. TimePart entered: " + br::str(time_part) + ".");
    }
}

// The part of every value of a nanosecond datetime64 column (wall clock), as a
// nullable integer array; None for any other column.
py::object kernel(py::handle self, py::handle series) {
    // For an unknown time_part this returns None, which leaves the value-by-value path to raise
    // its error.
    const int part = part_index(self.attr("time_part"));
    if (part < 0) return py::none();
    py::object dtype = series.attr("dtype");
    static br::Lazy tz_dtype("pandas", "DatetimeTZDtype");
    py::object naive = py::reinterpret_borrow<py::object>(series);
    // With a time zone, dropping the zone keeps the local wall-clock times, which matches what the
    // attributes of an aware datetime give in extract.
    if (py::isinstance(dtype, *tz_dtype)) {
        if (py::str(dtype.attr("unit")).cast<std::string>() != "ns") return py::none();
        naive = series.attr("dt").attr("tz_localize")(py::none());
    } else if (py::str(dtype.attr("kind")).cast<std::string>() != "M" || py::str(dtype).cast<std::string>() != "datetime64[ns]") {
        return py::none();
    }
    // Viewed as int64, each value is a count of nanoseconds since 1970-01-01, with NaT stored as
    // kNaT.
    py::array_t<int64_t> ns = naive.attr("to_numpy")().attr("view")("i8");
    const py::ssize_t n = ns.shape(0);
    py::array_t<int64_t> out(n);
    py::array_t<bool> mask(n);
    auto src = ns.unchecked<1>();
    auto dst = out.mutable_unchecked<1>();
    auto msk = mask.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        const int64_t t = src(i);
        // Missing times are marked in the mask array, which IntegerArray reads as null, so the 0
        // written here is never shown.
        if (t == kNaT) {
            msk(i) = true;
            dst(i) = 0;
            continue;
        }
        msk(i) = false;
        // Floor division keeps rem in [0, kDayNs) for times before 1970. Example: t = -1 gives
        // days = -1 and rem = kDayNs - 1, which is hour 23.
        const int64_t days = floor_div(t, kDayNs);
        const int64_t rem = t - days * kDayNs;
        int64_t y, m, d, v = 0;
        switch (part) {
            case 0: case 1: case 2: case 4:
                civil_from_days(days, y, m, d);
                if (part == 0) v = y;
                else if (part == 1) v = m;
                else if (part == 2) v = d;
                else {
                    const int64_t jan1 = days_from_civil(y, 1, 1);
                    // The same week rule as in extract, applied to day counts. The numerator is
                    // never negative, since days >= jan1 and iso_weekday is at least 1, so
                    // truncating division gives the same result as floor division.
                    v = (days - jan1 + 1 + iso_weekday(jan1) - 2) / 7 + 1;
                }
                break;
            case 3: v = iso_weekday(days); break;
            // rem is below one day, so the hour runs from 0 to 23. Minute and second take their
            // remainder mod 60, and microsecond drops the nanoseconds below it.
            case 5: v = rem / 3600000000000LL; break;
            case 6: v = rem / 60000000000LL % 60; break;
            case 7: v = rem / 1000000000LL % 60; break;
            case 8: v = rem % 1000000000LL / 1000; break;
        }
        dst(i) = v;
    }
    static br::Lazy integer_array("pandas.arrays", "IntegerArray");
    return integer_array(out, mask);
}

}  // namespace

VANTOREL_MODULE(clockpartveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::object Enum = py::module_::import("enum").attr("Enum");

    br::ClassBuilder parts(mod, "TimePart", py::make_tuple(Enum));
    parts.doc("Enum to define what part of the date or datetime to extract in TimeExtractionMask");
    for (const char *name : kParts) parts.attr(name, py::str(name));
    g_time_part = parts.build().release().ptr();

    br::ClassBuilder b(mod, "TimeExtractionMask", py::make_tuple(Mask));
    b.doc("Mask that replaces every date or datetime by one of its calendar or clock parts.");
    // The field is annotated with the TimePart type built above.
    b.annotation("time_part", py::reinterpret_borrow<py::object>(g_time_part));
    b.attr("time_part", br::field(py::ellipsis(), "Enum specifying which part of the date or datetime to extract"));

    // Every part is an integer, so the pandas output is the nullable Int64 dtype.
    b.property("pd_output_type", [](const br::Args &) -> py::object {
        static br::Lazy int64("pandas", "Int64Dtype");
        return int64();
    });
    b.property("ps_output_type", [](const br::Args &) -> py::object {
        static br::Lazy integer_type("pyspark.sql.types", "IntegerType");
        return integer_type();
    });
    b.staticmethod("get_first_weekday_of_year", {br::arg("year").is_optional(&PyLong_Type)},
                   [](const br::Args &a) -> py::object { return py::int_(first_weekday_of_year(a[0])); });
    b.staticmethod("_validate_val", {"val"}, [](const br::Args &a) -> py::object {
        validate_val(a[0]);
        return py::none();
    });
    b.method("_mask", {"self", "val", br::varargs()},
             [](const br::Args &a) -> py::object { return extract(a[0], a[1]); });
    b.attr("_kernel_hooks", py::make_tuple("_validate_val"));
    b.method("_column_kernel", {"self", "series", "exogenous"},
             [](const br::Args &a) -> py::object { return kernel(a[0], a[1]); });
    b.build();
}
