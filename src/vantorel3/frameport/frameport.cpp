// The abstract data interface: one view of a table for statistics, training
// batches and the way back from generated tensors, plus the shared
// missing-value codes, quantile post-processing and column-name helpers.
#include <vantorel/bridge.hpp>

#include "vantorel3/frameport/_shared/tensorspecs.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace br = vantorel::bridge;
namespace fp = vantorel::frameport;
namespace py = pybind11;

namespace {

// Neighbours, imported in the module's init.
struct Neighbours {
    py::object get_index, isin, isnan;
};
const Neighbours *nb = nullptr;

// Rows handed to TensorFlow per generator step when building a dataset.
constexpr long long kGroupRows = 1 << 16;

// ------------------------------------------------------------ column names

bool allowed_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '\\' || c == '/' || c == '>' || c == '-';
}

// The safe internal form of a column name (exactly text).
py::str safe_name(py::handle name) {
    PyObject *s = name.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t lo = 0, hi = n;
    while (lo < hi && PyUnicode_READ(kind, data, lo) == '"') ++lo;
    while (hi > lo && PyUnicode_READ(kind, data, hi - 1) == '"') --hi;
    std::string out;
    out.reserve(static_cast<size_t>(hi - lo) + 1);
    for (Py_ssize_t i = lo; i < hi; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        char o = allowed_char(c) ? static_cast<char>(c) : '_';
        if (o == '_' && !out.empty() && out.back() == '_') continue;
        out.push_back(o);
    }
    if (out.empty() || !((out[0] >= 'A' && out[0] <= 'Z') || (out[0] >= 'a' && out[0] <= 'z') ||
                         (out[0] >= '0' && out[0] <= '9') || out[0] == '.'))
        out.insert(out.begin(), 'A');
    return py::str(out);
}

py::object replace_spaces(const br::Args &a) { return safe_name(a[0]); }

// The internal names of a table's columns, in column order.  Every column
// gets the safe form of its label, and distinct columns get distinct names:
//  * a label that is already safe keeps itself;
//  * the other columns whose safe forms meet take them in the order of
//    (safe form, label), the first the plain form and the others the plain
//    form with "_1", "_2", ... (after a trailing "_": "1", "2", ...), the
//    lowest number that is no label, no safe form and no name taken.
// Names are compared without regard to case, as Spark resolves them.  The
// names depend on the set of labels alone, not on their order, so a table
// and any reordering of it name their columns alike, on pandas and on Spark.
// A numbered name ends in a digit, so it is never the name of a calendar
// part or a missing-value column derived from another column; the table's
// own columns are avoided by `get_safe_name` itself.  A label that occurs
// twice cannot be told apart and is refused.
py::object internal_names(const br::Args &a) {
    py::list labels = py::reinterpret_borrow<py::list>(a[0]);
    static br::Lazy sorted_("builtins", "sorted");
    auto folded = [](py::handle name) { return py::reinterpret_borrow<py::object>(name).attr("lower")(); };
    Py_ssize_t n = py::len(labels);
    py::list safe(n);
    py::set seen, reserved;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle label = labels[i];
        br::check_exact(label, &PyUnicode_Type, "col_name");
        if (seen.contains(label))
            br::raise_value_error("Column label " + br::repr(label) +
                                  " occurs more than once; give every column a label of its own.");
        seen.add(label);
        safe[i] = safe_name(label);
        reserved.add(folded(label));
        reserved.add(folded(safe[i]));
    }
    py::list out(n), rest;
    py::set taken;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (safe[i].equal(labels[i])) {
            out[i] = safe[i];
            taken.add(folded(safe[i]));
        } else {
            rest.append(py::make_tuple(safe[i], labels[i], i));
        }
    }
    for (py::handle entry : sorted_(rest)) {
        py::object name = entry[py::int_(0)];
        if (taken.contains(folded(name))) {
            std::string stem = br::str(name);
            if (stem.back() != '_') stem += '_';
            for (long k = 1; reserved.contains(folded(name)) || taken.contains(folded(name)); ++k)
                name = py::str(stem + std::to_string(k));
        }
        taken.add(folded(name));
        out[entry[py::int_(2)].cast<size_t>()] = name;
    }
    return out;
}

py::object get_safe_name(const br::Args &a) {
    py::handle self = a[0], col = a[1], postfix = a[2];
    auto is_col = [&](py::handle name) { return PySequence_Contains(self.attr("columns").ptr(), name.ptr()) == 1; };
    std::string base = br::str(col) + "_" + br::str(postfix);
    if (!is_col(col))
        br::raise_value_error("Column " + br::str(col) +
                              " is not in the data interface but an extension is being attempted to be created");
    py::str candidate(base);
    for (long i = 1; is_col(candidate); ++i) candidate = py::str(base + "_" + std::to_string(i));
    return candidate;
}

py::object assert_column_names_exist(const br::Args &a) {
    py::handle self = a[0], column_names = a[1], optional_text = a[2];
    py::set given(py::reinterpret_borrow<py::object>(column_names));
    py::set cols(self.attr("columns"));
    py::object missing = given.attr("difference")(cols);
    if (py::len(missing) == 0) return py::none();
    br::raise_error(PyExc_KeyError, "The following column names do not exist in the data interface: " +
                                        br::repr(missing) + ". " + br::str(optional_text));
}

// ----------------------------------------------------- missing-value codes

bool exact_int(py::handle v) { return Py_TYPE(v.ptr()) == &PyLong_Type; }

bool is_repr(py::handle pmv, py::handle code) {
    long long c = PyLong_AsLongLong(code.ptr());
    if (c == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;  // far outside 1..n
    }
    return c >= 1 && c <= static_cast<long long>(PyList_GET_SIZE(pmv.ptr()));
}

py::object missing_value_from_repr(py::handle pmv, py::handle code) {
    if (is_repr(pmv, code)) {
        long long c = PyLong_AsLongLong(code.ptr());
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pmv.ptr(), c - 1));
    }
    py::list valid;
    for (Py_ssize_t i = 1; i <= PyList_GET_SIZE(pmv.ptr()); ++i) valid.append(py::int_(i));
    br::raise_value_error("repr must be in " + br::repr(valid) + ", got\n            " + br::str(code));
}

py::object missing_value_repr(py::handle pmv, py::handle value) {
    if (br::truthy(nb->isin(py::arg("value") = value, py::arg("sequence") = pmv))) {
        py::object pos = nb->get_index(py::arg("value") = value, py::arg("sequence") = pmv);
        return pos + py::int_(1);
    }
    return py::int_(0);
}

// None or a NaN-like value (a float NaN, pandas' NA or NaT, NumPy's NaT).
bool missing_like(py::handle value) { return value.is_none() || br::truthy(nb->isnan(value)); }

// The code of a missing cell whose own kind of missing value the list lacks
// (a null against metas of a table that marks missing cells NaN, NA or NaT,
// and the other way round): the code of the list's first missing marker,
// or 0 when it holds none.
py::object marker_code(py::handle pmv) {
    Py_ssize_t n = PyList_GET_SIZE(pmv.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (missing_like(PyList_GET_ITEM(pmv.ptr(), i))) return py::int_(i + 1);
    return py::int_(0);
}

// A row's code: its value's own entry in the list; a missing cell that the
// list has no entry of its kind for takes the list's first missing marker.
py::object row_code(py::handle pmv, py::handle value) {
    if (!missing_like(value)) return missing_value_repr(pmv, value);
    // A missing cell's own entry: None for None, else a NaN-like entry of
    // the value's type, as the look-up by position finds it.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(pmv.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle item = PyList_GET_ITEM(pmv.ptr(), i);
        bool own;
        if (value.is_none()) {
            own = item.is_none();
        } else {
            int same_type = PyObject_IsInstance(item.ptr(), type);
            if (same_type < 0) throw py::error_already_set();
            own = same_type == 1 && br::truthy(nb->isnan(item));
        }
        if (own) return py::int_(i + 1);
    }
    return marker_code(pmv);
}

py::object process_missing_value_row(const br::Args &a) {
    py::handle col = a[0], missing_value_col = a[1], value = a[2], pmv = a[3], replacement = a[4];
    py::dict row;
    py::object code = row_code(pmv, value);
    bool missing = code.cast<long long>() != 0;
    row[col] = missing ? replacement : value;
    row[missing_value_col] = code;
    return row;
}

py::object impute_missing_values(const br::Args &a) {
    PyObject *values = a[0].ptr(), *codes = a[1].ptr();
    py::handle pmv = a[2];
    Py_ssize_t n = std::min(PyList_GET_SIZE(values), PyList_GET_SIZE(codes));
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle code = PyList_GET_ITEM(codes, i);
        if (!exact_int(code)) br::raise_arg_type("missing_value_repr", "int", code);
        py::object v = is_repr(pmv, code) ? missing_value_from_repr(pmv, code)
                                          : py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values, i));
        PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    return out;
}

py::object decode_byte_strings(const br::Args &a) {
    PyObject *values = a[0].ptr();
    Py_ssize_t n = PyList_GET_SIZE(values);
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(values, i);
        PyObject *o;
        if (PyBytes_Check(v)) {
            o = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v), "strict");
            if (!o) throw py::error_already_set();
        } else {
            o = Py_NewRef(v);
        }
        PyList_SET_ITEM(out.ptr(), i, o);
    }
    return out;
}

// --------------------------------------------------------------- quantiles

py::object post_process_quantiles(const br::Args &a) {
    py::handle self = a[0], col = a[1];
    py::list quantiles = py::reinterpret_borrow<py::list>(a[2]);
    Py_ssize_t n = PyList_GET_SIZE(quantiles.ptr());
    // Distinct values with their counts, in order of first occurrence.
    py::dict counts;
    for (py::handle q : quantiles) {
        PyObject *c = PyDict_GetItemWithError(counts.ptr(), q.ptr());
        if (!c && PyErr_Occurred()) throw py::error_already_set();
        counts[q] = py::int_(c ? PyLong_AsLongLong(c) + 1 : 1);
    }
    std::vector<std::pair<py::object, long long>> pairs;
    for (auto item : counts)
        pairs.emplace_back(py::reinterpret_borrow<py::object>(item.first), item.second.cast<long long>());
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto &x, const auto &y) { return x.second < y.second; });
    size_t moved = 0;
    double root_n = std::sqrt(static_cast<double>(n));
    for (auto &[value, count] : pairs) {
        py::object lst = self.attr("missing_values_column_map")[col];
        double root_k = std::sqrt(static_cast<double>(py::len(self.attr("get_categories")(col))));
        if (static_cast<double>(py::len(lst)) < root_k && static_cast<double>(count) > root_n) {
            // The heaviest value stays when every other one has gone: quantiles
            // made of listed values alone would leave the column none to map
            // (an int64 column packed closer than float64 can tell apart
            // fills the quantiles with a few floats).
            if (moved + 1 == pairs.size()) break;
            py::object listed = self.attr("_as_possible_missing_value")(col, value);
            // A value listed already left out nothing the quantiles are taken
            // of (a float that stands for no value of an unsigned column):
            // listed twice, it would have two codes.
            if (br::truthy(nb->isin(py::arg("value") = listed, py::arg("sequence") = lst))) continue;
            lst.attr("append")(listed);
            ++moved;
        }
    }
    if (!moved) return quantiles;
    py::tuple pmv(self.attr("missing_values_column_map")[col]);
    py::object result = self.attr("_get_quantiles")(col, py::int_(n), pmv);
    return br::check_result(result, &PyList_Type, "list");
}

// --------------------------------------------------------- training feed

// The grouped batches of a generator: several batches stacked per step.
struct BatchGroups {
    py::object batches;  // iterator over the generator's batches
    long long per_group;

    py::object next() const {
        static br::Lazy stack("numpy", "stack");
        std::vector<py::object> group;
        while (static_cast<long long>(group.size()) < per_group) {
            PyObject *item = PyIter_Next(batches.ptr());
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            group.push_back(py::reinterpret_steal<py::object>(item));
        }
        if (group.empty()) return py::none();
        py::dict out;
        for (auto key : py::dict(group.front())) {
            py::list parts;
            for (auto &batch : group) parts.append(batch[key.first]);
            out[key.first] = stack(parts);
        }
        return out;
    }
};

// The signature with every TensorSpec's batch dimension unknown: with
// `grouped`, a leading unknown dimension before the TensorSpec's own (for
// stacked batches); otherwise in place of the TensorSpec's one.
py::dict open_signature(py::handle signature, bool grouped) {
    static br::Lazy TensorSpec("tensorflow", "TensorSpec");
    py::dict open;
    for (auto item : py::reinterpret_borrow<py::dict>(signature)) {
        py::list shape;
        shape.append(py::none());
        if (grouped)
            for (py::handle d : item.second.attr("shape").attr("as_list")()) shape.append(d);
        open[item.first] = TensorSpec(py::arg("shape") = shape, py::arg("dtype") = item.second.attr("dtype"));
    }
    return open;
}

py::object get_tf_dataset(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], batch_size = a[2];
    static br::Lazy partial("functools", "partial");
    static br::Lazy data("tensorflow", "data");
    py::object gen = partial(self.attr("_generate_data"), py::arg("profileset") = profileset,
                             py::arg("batch_size") = batch_size);
    py::object sig = self.attr("_get_tf_signature")(py::arg("profileset") = profileset, py::arg("batch_size") = batch_size);
    py::object from_generator = data.get().attr("Dataset").attr("from_generator");
    int overflow = 0;
    long long size = br::clamped_int(batch_size, &overflow);
    // No tensor shape holds a batch size beyond 64 bits: leave the batches'
    // length open, and the generator refuses the size at the first pull.
    if (overflow) return from_generator(gen, py::arg("output_signature") = open_signature(sig, false));
    long long per_group = size > 0 ? std::max(1LL, kGroupRows / size) : 1;
    if (per_group <= 1) return from_generator(gen, py::arg("output_signature") = sig);
    // TensorFlow pays a fixed price for every element a generator hands it.
    // Hand it several batches at once and split them again inside the
    // pipeline: the elements stay the batches of the generator, in order, and
    // every pass restarts it.
    py::cpp_function groups([gen, per_group]() -> py::object {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(gen().ptr()));
        if (!it) throw py::error_already_set();
        BatchGroups state{it, per_group};
        py::cpp_function next_group([state]() { return state.next(); });
        return br::builtin("iter")(next_group, py::none());
    });
    return from_generator(groups, py::arg("output_signature") = open_signature(sig, true)).attr("unbatch")();
}

py::object get_tf_signature(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], batch_size = a[2];
    py::object shape = fp::batch_shape(batch_size);
    py::dict sig;
    py::dict dtypes = self.attr("_tf_dtypes");
    for (auto item : dtypes) fp::add_column_spec(sig, shape, item.first, item.second, profileset[item.first]);
    return sig;
}

py::object tf_dtypes(const br::Args &a) {
    py::handle self = a[0];
    py::dict out;
    py::object table = self.attr("_type_map_tf");
    py::dict schema = self.attr("_schema");
    for (auto item : schema) out[item.first] = table[item.second];
    return out;
}

py::object init(const br::Args &a) {
    py::handle self = a[0];
    self.attr("missing_values_column_map") = self.attr("_get_missing_values_column_map")();
    return py::none();
}

}  // namespace

VANTOREL_MODULE(frameport, m) {
    py::module_ voidhelpers = py::module_::import("vantorel3.utils.voidhelpers");
    nb = new Neighbours{voidhelpers.attr("get_index"), voidhelpers.attr("isin"), voidhelpers.attr("isnan")};
    py::module_ tf = py::module_::import("tensorflow");
    py::module_ typing = py::module_::import("typing");
    m.attr("tf") = tf;

    br::Module mod(m);
    mod.def("pass_through", {"x"}, [](const br::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a[0]); },
            "Returns its argument unchanged.");

    auto S = &PyUnicode_Type;
    auto L = &PyLong_Type;
    py::object Dict = typing.attr("Dict");
    br::ClassBuilder b(mod, "DataInterface", py::make_tuple(py::module_::import("abc").attr("ABC")));
    b.doc("Abstract data interface class. Implementations provide a common interface for querying dtype metadata\n"
          "from various data sources.\n\n"
          "For the whole dataset: the total number of rows, the column names and a TensorFlow dataset yielding\n"
          "the values. For each column: the unique value count, the missing value count, the unique values and\n"
          "the quantiles.");
    b.annotation("key", br::str_type());
    b.annotation("_type_map_tf", Dict);
    b.annotation("_missing_value_type_replacement", Dict);
    b.annotation("_missing_values_type_map", Dict);
    b.annotation("_meta_class_map", typing.attr("Optional")[Dict]);
    b.annotation("column_name_mapping", Dict[py::make_tuple(br::str_type(), br::str_type())]);
    b.annotation("missing_values_column_map", Dict[py::make_tuple(br::str_type(), typing.attr("List")[typing.attr("Any")])]);

    // The table as a whole.
    b.method("__init__", {"self", br::arg("df").def_none()}, init);
    b.abstract("_get_missing_values_column_map", {"self"});
    b.abstract_property("raw_dataframe");
    b.abstract_property("columns");
    b.abstract_property("num_rows");
    b.abstract("expand_datetime", {"self", br::arg("col").is(S), br::arg("exogenous_features").is(&PyList_Type)});
    b.method("get_tf_dataset", {"self", "profileset", br::arg("batch_size").is(L)}, get_tf_dataset);
    b.abstract("get_column_dtype", {"self", br::arg("col").is(S)});
    b.method("assert_column_names_exist",
             {"self", "column_names", br::arg("optional_text").is_optional(S).def(py::str(""))},
             assert_column_names_exist);

    // Column statistics.
    b.abstract("get_quantiles", {"self", br::arg("cols").is(&PyTuple_Type), br::arg("num_quantiles").is(L)});
    b.abstract("_get_quantiles", {"self", br::arg("col").is(S), br::arg("num_quantiles").is(L),
                                  br::arg("possible_missing_values").is(&PyTuple_Type)});
    b.method("_post_process_quantiles", {"self", br::arg("col").is(S), br::arg("quantiles").is(&PyList_Type)},
             post_process_quantiles);
    b.method("_as_possible_missing_value", {"self", br::arg("col").is(S), "value"},
             [](const br::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a[2]); },
             "The value that stands in a column's possible missing values for a heavily repeated quantile value.");
    for (const char *name : {"get_categories", "get_frequencies", "get_unique_diff", "get_missing_value_frequencies",
                             "get_nunique", "get_min_value", "get_missing_value_count", "get_unique_missing_values"})
        b.abstract(name, {"self", br::arg("col").is(S)});

    // Training batches.
    b.method("_get_tf_signature", {"self", "profileset", br::arg("batch_size").is_optional(L).def_none()},
             get_tf_signature);
    b.abstract("_generate_data", {"self", "profileset", br::arg("batch_size").is(L)});
    b.property("_tf_dtypes", tf_dtypes);
    b.abstract_property("_schema");
    b.abstract_property("_schema_raw");
    b.method("get_safe_name", {"self", br::arg("col").is(S), br::arg("name_postfix").is(S)}, get_safe_name);

    // Missing-value codes.
    b.staticmethod("_process_missing_value_row",
                   {br::arg("col").is(S), br::arg("missing_value_col").is(S), "value",
                    br::arg("possible_missing_values").is(&PyList_Type), "missing_value_replacement"},
                   process_missing_value_row);
    b.staticmethod("impute_missing_values",
                   {br::arg("values").is(&PyList_Type), br::arg("missing_value_reprs").is(&PyList_Type),
                    br::arg("possible_missing_values").is(&PyList_Type)},
                   impute_missing_values);
    b.staticmethod("decode_byte_strings", {br::arg("values").is(&PyList_Type)}, decode_byte_strings);
    b.staticmethod("_get_missing_value_from_repr",
                   {br::arg("possible_missing_values").is(&PyList_Type), br::arg("missing_value_repr").is(L)},
                   [](const br::Args &a) -> py::object { return missing_value_from_repr(a[0], a[1]); });
    b.staticmethod("_get_missing_value_repr", {br::arg("possible_missing_values").is(&PyList_Type), "value"},
                   [](const br::Args &a) -> py::object { return missing_value_repr(a[0], a[1]); });
    b.staticmethod("_is_missing_value_repr",
                   {br::arg("possible_missing_values").is(&PyList_Type), br::arg("missing_value_repr").is(L)},
                   [](const br::Args &a) -> py::object { return py::bool_(is_repr(a[0], a[1])); });

    // The way back.
    b.abstract("from_tensors", {"self", br::arg("tensors").is(&PyDict_Type), "profileset", br::varkw()});
    b.build();

    mod.def("_replace_spaces", {br::arg("col_name").is(S)}, replace_spaces,
            "Turns a column name into a safe internal column name.");
    mod.def("_internal_names", {br::arg("labels").is(&PyList_Type)}, internal_names,
            "The distinct internal names of a table's columns, in column order: each label's safe form, with a\n"
            "number appended where safe forms meet; a label that is safe already keeps itself.");
}
