// Meta inference: a meta of the right kind for every column of a table, from
// the statistics that the table's data interface reports.
#include <vantorel/bridge.hpp>

#include "vantorel3/meta/_shared/records.hpp"

#include <string>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// The columns whose quantiles the factory extracts, once get_metas has set them.
py::object continuous_columns(py::handle factory) {
    // None until get_metas stores the tuple. So _create_continuous_meta, and _create_gapprofile
    // with is_continuous set, raise AttributeError when called before it.
    py::object columns = factory.attr("_continuous_meta_columns");
    if (columns.is_none())
        br::raise_error(PyExc_AttributeError,
                        "Quantile extraction cannot occur since the _continuous_meta_columns variable has not been set "
                        "in the MetaFactory.");
    return columns;
}

// The classes this module works with, imported once at load time. Every method shares them through
// one shared_ptr, which each lambda copies so the objects outlive the module set-up.
struct Kinds {
    py::object ColumnType, Meta, MissingValueMeta, AffineMeta, CategoricalMeta, BooleanMeta, ConstantMeta, DatetimeMeta;
    py::object get_registry;
};

// True when dtype equals any of the named ColumnType members by Python equality, so INTEGER and
// LONG together match either one; an empty list gives false.
bool is_type(const Kinds &k, py::handle dtype, std::initializer_list<const char *> members) {
    for (const char *member : members)
        if (dtype.equal(py::object(k.ColumnType.attr(member)))) return true;
    return false;
}

// Uses Python's > 0 comparison, so any comparable count works. A comparison error is raised as a
// C++ exception rather than read as false.
bool positive(py::handle value) {
    int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The value that a column of this type holds in place of a missing one: the
// one category of a column without any present value.
py::object replacement_value(const Kinds &k, py::handle dtype) {
    // BOOLEAN gives False; FLOAT, DOUBLE and DATETIME give 0.0; STRING gives a fixed string. Every
    // other type, DATE and INTEGER among them, gives the integer 0.
    if (is_type(k, dtype, {"BOOLEAN"})) return py::bool_(false);
    if (is_type(k, dtype, {"FLOAT", "DOUBLE", "DATETIME"})) return py::float_(0.0);
    if (is_type(k, dtype, {"STRING"})) return py::str("\xef\xbf\xbd");
    return py::int_(0);
}

}  // namespace

VANTOREL_MODULE(profilemaker, m) {
    br::Module mod(m);
    auto kinds = std::make_shared<Kinds>();
    kinds->ColumnType = py::module_::import("vantorel3.fieldkind").attr("ColumnType");
    kinds->Meta = py::module_::import("vantorel3.meta.meta").attr("Meta");
    kinds->MissingValueMeta = py::module_::import("vantorel3.meta.metas.gapprofile").attr("MissingValueMeta");
    kinds->AffineMeta = py::module_::import("vantorel3.meta.metas.numericprofile").attr("AffineMeta");
    kinds->CategoricalMeta = py::module_::import("vantorel3.meta.metas.labelprofile").attr("CategoricalMeta");
    kinds->BooleanMeta = py::module_::import("vantorel3.meta.metas.flagprofile").attr("BooleanMeta");
    kinds->ConstantMeta = py::module_::import("vantorel3.meta.metas.fixedprofile").attr("ConstantMeta");
    kinds->DatetimeMeta = py::module_::import("vantorel3.meta.metas.calendarprofile").attr("DatetimeMeta");
    kinds->get_registry = py::module_::import("vantorel3.utils.typehelpers").attr("get_registry");
    // Re-exports the imported classes on this module; get_registry is kept internal.
    for (auto &[name, obj] : std::vector<std::pair<const char *, py::object *>>{
             {"ColumnType", &kinds->ColumnType}, {"Meta", &kinds->Meta}, {"MissingValueMeta", &kinds->MissingValueMeta},
             {"AffineMeta", &kinds->AffineMeta}, {"CategoricalMeta", &kinds->CategoricalMeta},
             {"BooleanMeta", &kinds->BooleanMeta}, {"ConstantMeta", &kinds->ConstantMeta},
             {"DatetimeMeta", &kinds->DatetimeMeta}})
        m.attr(name) = *obj;
    // The data interface names the type of the table argument only.
    py::object frameport_type = vantorel::meta::frameport_annotation();

    // MetaFactory has no base classes. cls_cell is read only inside
    // extract_exogenous_datetime_features, when a call runs after b.build() at the end of this
    // block.
    br::ClassBuilder b(mod, "MetaFactory", py::make_tuple());
    auto cls_cell = b.cls_cell();
    b.doc("Infers the meta of every column of a table from its data interface.");

    // Both counts must be Python ints. _continuous_meta_columns starts as None and is filled by
    // get_metas.
    b.method("__init__",
             {"self", br::arg("frameport").annotate(frameport_type), br::arg("num_quantiles").is(&PyLong_Type),
              br::arg("min_num_unique").is(&PyLong_Type)},
             [](const br::Args &a) -> py::object {
                 a[0].attr("frameport") = a[1];
                 a[0].attr("num_quantiles") = a[2];
                 a[0].attr("min_num_unique") = a[3];
                 a[0].attr("_continuous_meta_columns") = py::none();
                 return py::none();
             });

    // Each override is a mapping with name and type keys, where type names a Meta subclass looked
    // up in the registry. A type the registry lacks yields None, so that column falls back to
    // inference. Overrides for columns not in the table are never read, and a repeated name keeps
    // its last entry.
    b.method("get_metas", {"self", br::arg("meta_overrides").is_optional(&PyList_Type).def_none()},
             [kinds](const br::Args &a) -> py::object {
                 py::object self = py::reinterpret_borrow<py::object>(a[0]);
                 // None and an empty list both lead to no overrides.
                 py::list overrides = (a.is_none(1) || py::len(a[1]) == 0) ? py::list()
                                                                          : py::reinterpret_borrow<py::list>(a[1]);
                 py::object fp = self.attr("frameport");
                 py::list columns(fp.attr("columns"));
                 py::dict dtypes;
                 // Each column's dtype is read once here and reused for both inference and
                 // building.
                 for (auto col : columns) dtypes[col] = fp.attr("get_column_dtype")(col);

                 py::dict registry = kinds->get_registry(kinds->Meta);
                 py::dict override_map;
                 for (auto o : overrides) {
                     py::object name = o[py::str("name")];
                     py::object type = o[py::str("type")];
                     override_map[name] = registry.attr("get")(type);
                 }

                 // A column without any present value (or a table without
                 // rows) is described as a constant column that is missing
                 // on every row, whichever kind it would otherwise get.
                 py::object num_rows = fp.attr("num_rows");
                 bool no_rows = !positive(num_rows);
                 py::list classes;
                 for (auto col : columns) {
                     // An override or the inferred class is chosen first and may then be replaced.
                     // With 5 rows and 5 missing values the column becomes ConstantMeta even when
                     // overridden, and _infer_meta still runs for such a column.
                     py::object cls = override_map.attr("get")(col);
                     if (cls.is_none()) cls = self.attr("_infer_meta")(dtypes[col], col);
                     if (no_rows) {
                         cls = kinds->ConstantMeta;
                     } else {
                         py::object missing = fp.attr("get_missing_value_count")(col);
                         int r = PyObject_RichCompareBool(missing.ptr(), num_rows.ptr(), Py_GE);
                         if (r < 0) throw py::error_already_set();
                         if (r == 1) cls = kinds->ConstantMeta;
                     }
                     classes.append(cls);
                 }

                 // The continuous columns are stored before any meta is built, since
                 // _create_continuous_meta asks get_quantiles for all of them at once.
                 // ConstantMeta columns are never among them, because _is_continuous matches only
                 // two classes.
                 py::list continuous;
                 for (size_t i = 0; i < py::len(columns); ++i)
                     if (self.attr("_is_continuous")(classes[i]).cast<bool>()) continuous.append(columns[i]);
                 self.attr("_continuous_meta_columns") = py::tuple(continuous);

                 py::list metas;
                 // Metas come back in the order of fp.columns, one per column.
                 for (size_t i = 0; i < py::len(columns); ++i)
                     metas.append(self.attr("_build_meta")(py::arg("meta_class") = classes[i],
                                                            py::arg("column_name") = columns[i],
                                                            py::arg("observed_dtype") = dtypes[columns[i]]));
                 return metas;
             });

    // An INTEGER or LONG column with fewer distinct values than min_num_unique is categorical.
    // With a limit of 10, 4 distinct values give CategoricalMeta and 10 give AffineMeta. Every
    // type not named below, STRING included, also becomes categorical.
    b.method("_infer_meta", {"self", "observed_dtype", br::arg("column_name").is(&PyUnicode_Type)},
             [kinds](const br::Args &a) -> py::object {
                 py::handle dtype = a[1];
                 if (is_type(*kinds, dtype, {"INTEGER", "LONG"})) {
                     py::object nunique = a[0].attr("frameport").attr("get_nunique")(a[2]);
                     py::object limit = a[0].attr("min_num_unique");
                     int r = PyObject_RichCompareBool(nunique.ptr(), limit.ptr(), Py_LT);
                     if (r < 0) throw py::error_already_set();
                     return r == 1 ? kinds->CategoricalMeta : kinds->AffineMeta;
                 }
                 if (is_type(*kinds, dtype, {"FLOAT", "DOUBLE"})) return kinds->AffineMeta;
                 if (is_type(*kinds, dtype, {"DATETIME", "DATE"})) return kinds->DatetimeMeta;
                 if (is_type(*kinds, dtype, {"BOOLEAN"})) return kinds->BooleanMeta;
                 return kinds->CategoricalMeta;
             });

    // Matches by identity, so a subclass of either class does not count as continuous.
    b.staticmethod("_is_continuous", {"meta_class"}, [kinds](const br::Args &a) -> py::object {
        return py::bool_(a[0].is(kinds->AffineMeta) || a[0].is(kinds->DatetimeMeta));
    });

    b.method("_build_meta", {"self", "meta_class", br::arg("column_name").is(&PyUnicode_Type), "observed_dtype"},
             [](const br::Args &a) -> py::object {
                 // DatetimeMeta counts as continuous here, and _create_continuous_meta hands it on
                 // to _create_calendarprofile. Every other class, ConstantMeta included, goes to
                 // _create_labelprofile.
                 bool continuous = a[0].attr("_is_continuous")(a[1]).cast<bool>();
                 const char *builder = continuous ? "_create_continuous_meta" : "_create_labelprofile";
                 return a[0].attr(builder)(py::arg("meta_class") = a[1], py::arg("column_name") = a[2],
                                           py::arg("observed_dtype") = a[3]);
             });

    b.method("_create_continuous_meta",
             {"self", "meta_class", br::arg("column_name").is(&PyUnicode_Type), "observed_dtype"},
             [kinds](const br::Args &a) -> py::object {
                 py::object self = py::reinterpret_borrow<py::object>(a[0]);
                 py::handle col = a[2], dtype = a[3];
                 // _create_calendarprofile takes the dtype first and the column second.
                 if (a[1].is(kinds->DatetimeMeta)) return self.attr("_create_calendarprofile")(dtype, col);
                 py::object columns = continuous_columns(self);
                 py::object fp = self.attr("frameport");
                 // get_quantiles runs over every stored continuous column, and only this column's
                 // entry is taken from the result.
                 py::object quantiles = fp.attr("get_quantiles")(columns, self.attr("num_quantiles"))[col];
                 py::object intervals = py::none(), min_value = py::none();
                 // Intervals and the minimum are read only for integer columns whose values are
                 // all distinct, e.g. 100 distinct values in 100 rows. Any repeat leaves both
                 // None.
                 if (is_type(*kinds, dtype, {"INTEGER", "LONG"}) &&
                     fp.attr("get_nunique")(col).equal(py::object(fp.attr("num_rows")))) {
                     intervals = fp.attr("get_unique_diff")(col);
                     min_value = fp.attr("get_min_value")(col);
                 }
                 py::object gap = py::none();
                 // A missing-value meta is built only when the column has at least one missing
                 // value.
                 if (positive(fp.attr("get_missing_value_count")(col)))
                     gap = self.attr("_create_gapprofile")(col, py::arg("is_continuous") = true);
                 return kinds->AffineMeta(py::arg("name") = col, py::arg("observed_dtype") = dtype,
                                          py::arg("quantiles") = quantiles, py::arg("gapprofile") = gap,
                                          py::arg("intervals") = intervals, py::arg("min_value") = min_value);
             });

    b.method("_create_labelprofile", {"self", "meta_class", br::arg("column_name").is(&PyUnicode_Type), "observed_dtype"},
             [kinds](const br::Args &a) -> py::object {
                 py::object self = py::reinterpret_borrow<py::object>(a[0]);
                 py::handle col = a[2], dtype = a[3];
                 py::object fp = self.attr("frameport");
                 // The missing-value meta is built before the category count decides the class, so
                 // both branches below receive it.
                 py::object categories = fp.attr("get_categories")(col);
                 py::object gap = py::none();
                 if (positive(fp.attr("get_missing_value_count")(col))) gap = self.attr("_create_gapprofile")(col);
                 // With one category, or none, the result is a ConstantMeta whatever meta_class
                 // was asked for.
                 if (py::len(categories) <= 1) {
                     // Without any present value, the column's replacement
                     // value stands in: every row is missing by its code.
                     if (py::len(categories) == 0) categories = py::make_tuple(replacement_value(*kinds, dtype));
                     // A tuple of categories, whether from the replacement value or the data
                     // interface, is turned into a list before ConstantMeta gets it.
                     if (PyTuple_Check(categories.ptr())) categories = py::list(categories);
                     return kinds->ConstantMeta(py::arg("name") = col, py::arg("observed_dtype") = dtype,
                                                py::arg("categories") = categories, py::arg("gapprofile") = gap);
                 }
                 py::object frequencies = fp.attr("get_frequencies")(col);
                 // With two or more categories, the requested class itself is called with the data
                 // interface's frequencies.
                 return py::reinterpret_borrow<py::object>(a[1])(
                     py::arg("name") = col, py::arg("observed_dtype") = dtype, py::arg("categories") = categories,
                     py::arg("frequencies") = frequencies, py::arg("gapprofile") = gap);
             });

    b.method("_create_gapprofile",
             {"self", br::arg("column_name").is(&PyUnicode_Type), br::arg("is_continuous").def(py::bool_(false))},
             [kinds](const br::Args &a) -> py::object {
                 py::object self = py::reinterpret_borrow<py::object>(a[0]);
                 py::handle col = a[1];
                 py::object fp = self.attr("frameport");
                 // With is_continuous set, this call also needs the continuous columns that
                 // get_metas stores.
                 if (br::truthy(a[2])) {
                     fp.attr("get_quantiles")(py::arg("cols") = continuous_columns(self),
                                              py::arg("num_quantiles") = self.attr("num_quantiles"));
                 }
                 py::object possible = fp.attr("get_unique_missing_values")(py::arg("col") = col);
                 py::list indices;
                 py::object repr_of = fp.attr("_get_missing_value_repr");
                 // Each possible missing value is mapped to its code by _get_missing_value_repr,
                 // which receives the full list each time. MissingValueMeta then requires these
                 // codes to be non-empty and unique.
                 for (auto value : possible) indices.append(repr_of(py::list(possible), value));
                 // The indicator's name is derived by get_safe_name from the column name and
                 // missing_values.
                 py::object name = fp.attr("get_safe_name")(col, "missing_values");
                 py::object frequencies = fp.attr("get_missing_value_frequencies")(col);
                 py::object count = fp.attr("get_missing_value_count")(col);
                 // Missing count over row count; for example, 1 missing of 4 rows gives 0.25.
                 // MissingValueMeta bounds this value to [0, 1].
                 py::object proportion = count.attr("__truediv__")(fp.attr("num_rows"));
                 return kinds->MissingValueMeta(py::arg("name") = name, py::arg("missing_value_indices") = indices,
                                                py::arg("possible_missing_values") = possible,
                                                py::arg("frequencies") = frequencies,
                                                py::arg("proportion_missing") = proportion);
             });

    b.method("_create_calendarprofile", {"self", "observed_dtype", br::arg("column_name").is(&PyUnicode_Type)},
             [kinds](const br::Args &a) -> py::object {
                 py::object self = py::reinterpret_borrow<py::object>(a[0]);
                 py::handle dtype = a[1], col = a[2];
                 py::list parts;
                 py::object unix_dtype;
                 // DATE yields four parts and reads the column back as LONG unix values. DATETIME
                 // adds hour and uses DOUBLE. Any other dtype raises a ValueError naming it.
                 if (is_type(*kinds, dtype, {"DATE"})) {
                     for (const char *p : {"dow", "day", "month", "year"}) parts.append(p);
                     unix_dtype = kinds->ColumnType.attr("LONG");
                 } else if (is_type(*kinds, dtype, {"DATETIME"})) {
                     for (const char *p : {"hour", "dow", "day", "month", "year"}) parts.append(p);
                     unix_dtype = kinds->ColumnType.attr("DOUBLE");
                 } else {
                     static br::Lazy format("builtins", "format");
                     br::raise_value_error("Unsupported observed_dtype " + br::str(format(dtype, "")) +
                                           " for DatetimeMeta.");
                 }
                 // The unix meta is an AffineMeta built from the same column under the unix dtype,
                 // so its quantiles and missing-value meta come from the original column.
                 py::object unix_meta = self.attr("_create_continuous_meta")(
                     py::arg("meta_class") = kinds->AffineMeta, py::arg("column_name") = col,
                     py::arg("observed_dtype") = unix_dtype);
                 py::dict part_metas = self.attr("extract_exogenous_datetime_features")(
                     py::arg("column_name") = col, py::arg("exogenous_features") = parts);
                 // Every part meta that is not None takes the unix meta's missing-value meta in
                 // place of its own.
                 for (auto item : part_metas)
                     if (!item.second.is_none()) py::setattr(item.second, "gapprofile", unix_meta.attr("gapprofile"));
                 py::object fp = self.attr("frameport");
                 py::object gap = py::none();
                 if (positive(fp.attr("get_missing_value_count")(col)))
                     gap = self.attr("_create_gapprofile")(col, py::arg("is_continuous") = true);
                 py::dict kw;
                 kw["name"] = col;
                 kw["observed_dtype"] = dtype;
                 kw["gapprofile"] = gap;
                 kw["unix_meta"] = unix_meta;
                 // Each part lands under its feature name plus _meta; for example, hour becomes
                 // hour_meta.
                 for (auto item : part_metas) kw[py::str(br::str(item.first) + "_meta")] = item.second;
                 return kinds->DatetimeMeta(**kw);
             });

    b.method("extract_exogenous_datetime_features",
             {"self", br::arg("column_name").is(&PyUnicode_Type), br::arg("exogenous_features").is(&PyList_Type)},
             [cls_cell](const br::Args &a) -> py::object {
                 py::object self = py::reinterpret_borrow<py::object>(a[0]);
                 py::object fp = self.attr("frameport");
                 py::object table = fp.attr("expand_datetime")(py::arg("col") = a[1], py::arg("exogenous_features") = a[2]);
                 // The expanded table is wrapped in a new data interface of the same type as the
                 // current one, and every one of its columns is then forced to CategoricalMeta.
                 py::object parts = py::type::of(fp)(table);
                 py::list overrides;
                 for (auto col : parts.attr("columns")) {
                     py::dict o;
                     o["name"] = col;
                     o["type"] = "CategoricalMeta";
                     overrides.append(o);
                 }
                 // A nested factory with the same settings infers the part metas. Its get_metas
                 // may still give ConstantMeta, for example when every date falls in one year and
                 // the year part has a single category.
                 py::object nested = (*cls_cell)(py::arg("frameport") = parts,
                                                 py::arg("num_quantiles") = self.attr("num_quantiles"),
                                                 py::arg("min_num_unique") = self.attr("min_num_unique"));
                 py::list metas = nested.attr("get_metas")(overrides);
                 py::list features = py::reinterpret_borrow<py::list>(a[2]);
                 py::dict result;
                 // Features and metas are paired by position and the longer list is cut, so a
                 // feature without a matching meta is left out of the result.
                 size_t n = std::min(py::len(features), py::len(metas));
                 for (size_t i = 0; i < n; ++i) result[features[i]] = metas[i];
                 return result;
             });

    // The class is built last, after every method has been registered.
    b.build();
}
