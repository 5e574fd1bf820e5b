// The abstract data interface: one view of a table for statistics, training
// batches and the way back from generated tensors, plus the shared
// missing-value codes, quantile post-processing and column-name helpers.
#include <vantorel/bridge.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

br::Lazy get_index_fn("vantorel3.utils.voidhelpers", "get_index");
br::Lazy isin_fn("vantorel3.utils.voidhelpers", "isin");

bool allowed_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '\\' || c == '/' || c == '>' || c == '-';
}

py::object replace_spaces(py::handle name) {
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

// Rows handed to TensorFlow per generator step when building a dataset.
constexpr long long kGroupRows = 1 << 16;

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
    if (py::bool_(isin_fn(py::arg("value") = value, py::arg("sequence") = pmv))) {
        py::object pos = get_index_fn(py::arg("value") = value, py::arg("sequence") = pmv);
        return pos + py::int_(1);
    }
    return py::int_(0);
}

}  // namespace

VANTOREL_MODULE(frameport, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::module_ typing = py::module_::import("typing");
    m.attr("tf") = tf;

    mod.def("pass_through", {"x"}, [](const br::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a[0]); },
            "Returns its argument unchanged.");

    py::object ABC = py::module_::import("abc").attr("ABC");
    br::ClassBuilder b(mod, "DataInterface", py::make_tuple(ABC));
    b.doc("Abstract data interface class. Implementations provide a common interface for querying dtype metadata\n"
          "from various data sources.\n\n"
          "For the whole dataset: the total number of rows, the column names and a TensorFlow dataset yielding\n"
          "the values. For each column: the unique value count, the missing value count, the unique values and\n"
          "the quantiles.");
    b.annotation("key", py::module_::import("builtins").attr("str"));
    b.annotation("_type_map_tf", typing.attr("Dict"));
    b.annotation("_missing_value_type_replacement", typing.attr("Dict"));
    b.annotation("_missing_values_type_map", typing.attr("Dict"));
    b.annotation("_meta_class_map", typing.attr("Optional")[typing.attr("Dict")]);
    b.annotation("column_name_mapping", typing.attr("Dict")[py::make_tuple(py::str("str").attr("__class__"), py::str("str").attr("__class__"))]);
    b.annotation("missing_values_column_map",
                 typing.attr("Dict")[py::make_tuple(py::str("").attr("__class__"), typing.attr("List")[typing.attr("Any")])]);

    auto S = &PyUnicode_Type;
    // 1
    b.method("__init__", {"self", br::arg("df").def_none()}, [](const br::Args &a) -> py::object {
        a[0].attr("missing_values_column_map") = a[0].attr("_get_missing_values_column_map")();
        return py::none();
    });
    // 2-6
    b.abstract("_get_missing_values_column_map", {"self"});
    b.abstract_property("raw_dataframe");
    b.abstract_property("columns");
    b.abstract_property("num_rows");
    b.abstract("expand_datetime", {"self", br::arg("col").is(S), br::arg("exogenous_features").is(&PyList_Type)});
    // 7
    b.method("get_tf_dataset", {"self", "profileset", br::arg("batch_size").is(&PyLong_Type)},
             [](const br::Args &a) -> py::object {
                 static br::Lazy partial("functools", "partial");
                 py::object gen = partial(a[0].attr("_generate_data"), py::arg("profileset") = a[1],
                                          py::arg("batch_size") = a[2]);
                 py::object sig = a[0].attr("_get_tf_signature")(py::arg("profileset") = a[1], py::arg("batch_size") = a[2]);
                 static br::Lazy Dataset("tensorflow", "data");
                 py::object from_generator = Dataset.get().attr("Dataset").attr("from_generator");
                 long long batch_size = a[2].cast<long long>();
                 long long per_group = batch_size > 0 ? std::max(1LL, kGroupRows / batch_size) : 1;
                 if (per_group <= 1) return from_generator(gen, py::arg("output_signature") = sig);
                 // TensorFlow pays a fixed price for every element a generator
                 // hands it.  Hand it several batches at once and split them
                 // again inside the pipeline: the elements stay the batches of
                 // the generator, in order, and every pass restarts it.
                 static br::Lazy TensorSpec("tensorflow", "TensorSpec");
                 py::dict grouped_sig;
                 for (auto item : py::dict(sig)) {
                     py::list shape;
                     shape.append(py::none());
                     for (py::handle d : item.second.attr("shape").attr("as_list")()) shape.append(d);
                     grouped_sig[item.first] =
                         TensorSpec(py::arg("shape") = shape, py::arg("dtype") = item.second.attr("dtype"));
                 }
                 py::cpp_function groups([gen, per_group]() -> py::object {
                     py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(gen().ptr()));
                     if (!it) throw py::error_already_set();
                     py::cpp_function next_group([it, per_group]() -> py::object {
                         static br::Lazy stack("numpy", "stack");
                         std::vector<py::object> batches;
                         while (static_cast<long long>(batches.size()) < per_group) {
                             PyObject *item = PyIter_Next(it.ptr());
                             if (!item) {
                                 if (PyErr_Occurred()) throw py::error_already_set();
                                 break;
                             }
                             batches.push_back(py::reinterpret_steal<py::object>(item));
                         }
                         if (batches.empty()) return py::none();
                         py::dict out;
                         for (auto key : py::dict(batches.front())) {
                             py::list parts;
                             for (auto &b : batches) parts.append(b[key.first]);
                             out[key.first] = stack(parts);
                         }
                         return out;
                     });
                     static br::Lazy iter_fn("builtins", "iter");
                     return iter_fn(next_group, py::none());
                 });
                 return from_generator(groups, py::arg("output_signature") = grouped_sig).attr("unbatch")();
             });
    // 8
    b.abstract("get_column_dtype", {"self", br::arg("col").is(S)});
    // 9
    b.method("assert_column_names_exist",
             {"self", "column_names", br::arg("optional_text").is_optional(S).def(py::str(""))},
             [](const br::Args &a) -> py::object {
                 py::set given(py::reinterpret_borrow<py::object>(a[1]));
                 py::set cols(a[0].attr("columns"));
                 py::object missing = given.attr("difference")(cols);
                 if (py::len(missing) == 0) return py::none();
                 std::string msg = "The following column names do not exist in the data interface: " + br::repr(missing) +
                                   ". " + br::str(a[2]);
                 PyErr_SetString(PyExc_KeyError, msg.c_str());
                 throw py::error_already_set();
             });
    // 10-11
    b.abstract("get_quantiles", {"self", br::arg("cols").is(&PyTuple_Type), br::arg("num_quantiles").is(&PyLong_Type)});
    b.abstract("_get_quantiles", {"self", br::arg("col").is(S), br::arg("num_quantiles").is(&PyLong_Type),
                                  br::arg("possible_missing_values").is(&PyTuple_Type)});
    // 12
    b.method("_post_process_quantiles", {"self", br::arg("col").is(S), br::arg("quantiles").is(&PyList_Type)},
             [](const br::Args &a) -> py::object {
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
                 std::stable_sort(pairs.begin(), pairs.end(),
                                  [](const auto &x, const auto &y) { return x.second < y.second; });
                 bool moved = false;
                 double root_n = std::sqrt(static_cast<double>(n));
                 for (auto &[value, count] : pairs) {
                     py::object lst = self.attr("missing_values_column_map")[col];
                     double root_k = std::sqrt(static_cast<double>(py::len(self.attr("get_categories")(col))));
                     if (static_cast<double>(py::len(lst)) < root_k && static_cast<double>(count) > root_n) {
                         lst.attr("append")(self.attr("_as_possible_missing_value")(col, value));
                         moved = true;
                     }
                 }
                 if (!moved) return quantiles;
                 py::tuple pmv(self.attr("missing_values_column_map")[col]);
                 py::object result = self.attr("_get_quantiles")(col, py::int_(n), pmv);
                 return br::check_result(result, &PyList_Type, "list");
             });
    b.method("_as_possible_missing_value", {"self", br::arg("col").is(S), "value"},
             [](const br::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a[2]); },
             "The value that stands in a column's possible missing values for a heavily repeated quantile value.");
    // 13-20
    b.abstract("get_categories", {"self", br::arg("col").is(S)});
    b.abstract("get_frequencies", {"self", br::arg("col").is(S)});
    b.abstract("get_unique_diff", {"self", br::arg("col").is(S)});
    b.abstract("get_missing_value_frequencies", {"self", br::arg("col").is(S)});
    b.abstract("get_nunique", {"self", br::arg("col").is(S)});
    b.abstract("get_min_value", {"self", br::arg("col").is(S)});
    b.abstract("get_missing_value_count", {"self", br::arg("col").is(S)});
    b.abstract("get_unique_missing_values", {"self", br::arg("col").is(S)});
    // 21
    b.method("_get_tf_signature", {"self", "profileset", br::arg("batch_size").is_optional(&PyLong_Type).def_none()},
             [](const br::Args &a) -> py::object {
                 static br::Lazy TensorSpec("tensorflow", "TensorSpec");
                 static br::Lazy int32("tensorflow", "int32");
                 py::object shape = a.is_none(2) ? py::object(py::list()) : py::object(py::make_tuple(a[2]));
                 py::dict sig;
                 py::dict dtypes = a[0].attr("_tf_dtypes");
                 for (auto item : dtypes) {
                     sig[item.first] = TensorSpec(py::arg("shape") = shape, py::arg("dtype") = item.second);
                     py::object meta = a[1][item.first];
                     py::object gap = meta.attr("gapprofile");
                     if (!gap.is_none())
                         sig[gap.attr("name")] = TensorSpec(py::arg("shape") = shape, py::arg("dtype") = *int32);
                 }
                 return sig;
             });
    // 22
    b.abstract("_generate_data", {"self", "profileset", br::arg("batch_size").is(&PyLong_Type)});
    // 23
    b.property("_tf_dtypes", [](const br::Args &a) -> py::object {
        py::dict out;
        py::object table = a[0].attr("_type_map_tf");
        py::dict schema = a[0].attr("_schema");
        for (auto item : schema) out[item.first] = table[item.second];
        return out;
    });
    // 24-25
    b.abstract_property("_schema");
    b.abstract_property("_schema_raw");
    // 26
    b.method("get_safe_name", {"self", br::arg("col").is(S), br::arg("name_postfix").is(S)},
             [](const br::Args &a) -> py::object {
                 auto is_col = [&](py::handle name) {
                     return PySequence_Contains(a[0].attr("columns").ptr(), name.ptr()) == 1;
                 };
                 std::string col = br::str(a[1]), postfix = br::str(a[2]);
                 if (!is_col(a[1]))
                     br::raise_value_error("Column " + col +
                                           " is not in the data interface but an extension is being attempted to be created");
                 py::str candidate(col + "_" + postfix);
                 for (long i = 1; is_col(candidate); ++i) candidate = py::str(col + "_" + postfix + "_" + std::to_string(i));
                 return candidate;
             });
    // 27
    b.staticmethod("_process_missing_value_row",
                   {br::arg("col").is(S), br::arg("missing_value_col").is(S), "value",
                    br::arg("possible_missing_values").is(&PyList_Type), "missing_value_replacement"},
                   [](const br::Args &a) -> py::object {
                       py::dict row;
                       bool missing = py::bool_(isin_fn(a[2], a[3]));
                       row[a[0]] = missing ? a[4] : a[2];
                       row[a[1]] = missing_value_repr(a[3], a[2]);
                       return row;
                   });
    // 28
    b.staticmethod("impute_missing_values",
                   {br::arg("values").is(&PyList_Type), br::arg("missing_value_reprs").is(&PyList_Type),
                    br::arg("possible_missing_values").is(&PyList_Type)},
                   [](const br::Args &a) -> py::object {
                       PyObject *values = a[0].ptr(), *codes = a[1].ptr();
                       Py_ssize_t n = std::min(PyList_GET_SIZE(values), PyList_GET_SIZE(codes));
                       py::list out(n);
                       for (Py_ssize_t i = 0; i < n; ++i) {
                           py::handle code = PyList_GET_ITEM(codes, i);
                           if (!exact_int(code)) br::raise_arg_type("missing_value_repr", "int", code);
                           py::object v = is_repr(a[2], code)
                                              ? missing_value_from_repr(a[2], code)
                                              : py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values, i));
                           PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
                       }
                       return out;
                   });
    // 29
    b.staticmethod("decode_byte_strings", {br::arg("values").is(&PyList_Type)}, [](const br::Args &a) -> py::object {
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
    });
    // 30
    b.staticmethod("_get_missing_value_from_repr",
                   {br::arg("possible_missing_values").is(&PyList_Type), br::arg("missing_value_repr").is(&PyLong_Type)},
                   [](const br::Args &a) -> py::object { return missing_value_from_repr(a[0], a[1]); });
    // 31
    b.staticmethod("_get_missing_value_repr", {br::arg("possible_missing_values").is(&PyList_Type), "value"},
                   [](const br::Args &a) -> py::object { return missing_value_repr(a[0], a[1]); });
    // 32
    b.staticmethod("_is_missing_value_repr",
                   {br::arg("possible_missing_values").is(&PyList_Type), br::arg("missing_value_repr").is(&PyLong_Type)},
                   [](const br::Args &a) -> py::object { return py::bool_(is_repr(a[0], a[1])); });
    // 33
    b.abstract("from_tensors", {"self", br::arg("tensors").is(&PyDict_Type), "profileset", br::varkw()});
    b.build();

    mod.def("_replace_spaces", {br::arg("col_name").is(S)},
            [](const br::Args &a) -> py::object { return replace_spaces(a[0]); },
            "Turns a column name into a safe internal column name.");
}
