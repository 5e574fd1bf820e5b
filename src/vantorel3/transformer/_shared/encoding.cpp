/*
 * Resolves the TensorFlow, TensorFlow Probability, NumPy and package entry points into one
 * process-wide table and provides the small helpers the transformers share. tf() builds the table
 * on its first call through load(), so any helper that reaches TensorFlow triggers the imports the
 * first time it runs. saturating_cast clamps floating values before an integer cast so that they
 * cannot wrap. graph_name escapes a column name into a valid name part. EagerScope enters
 * tf.init_scope when constructed and leaves it when destroyed.
 */
#include "vantorel3/transformer/_shared/encoding.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace encoding {

namespace {

// Imports each module and reads each attribute in turn; a failed import or a missing attribute
// raises a pybind11 exception, which propagates out of tf().
Tf *load() {
    auto *t = new Tf;  // kept for the life of the process
    py::module_ tfm = py::module_::import("tensorflow");
    py::object tfd = py::module_::import("tensorflow_probability").attr("distributions");
    py::module_ np = py::module_::import("numpy");
    py::object math = tfm.attr("math"), lookup = tfm.attr("lookup");
    t->tf = tfm;
    t->np = np;
    t->int32 = tfm.attr("int32");
    t->int64 = tfm.attr("int64");
    t->float32 = tfm.attr("float32");
    t->float64 = tfm.attr("float64");
    t->string = tfm.attr("string");
    t->boolean = tfm.attr("bool");
    t->as_dtype = tfm.attr("as_dtype");
    t->cast = tfm.attr("cast");
    t->constant = tfm.attr("constant");
    t->convert_to_tensor = tfm.attr("convert_to_tensor");
    t->shape = tfm.attr("shape");
    t->fill = tfm.attr("fill");
    t->repeat = tfm.attr("repeat");
    t->range = tfm.attr("range");
    t->reverse = tfm.attr("reverse");
    t->where = tfm.attr("where");
    t->greater = math.attr("greater");
    t->less_equal = math.attr("less_equal");
    t->greater_equal = math.attr("greater_equal");
    t->equal = math.attr("equal");
    t->minimum = math.attr("minimum");
    t->maximum = math.attr("maximum");
    t->clip_by_value = tfm.attr("clip_by_value");
    t->round = math.attr("round");
    t->searchsorted = tfm.attr("searchsorted");
    t->gather = tfm.attr("gather");
    t->one_hot = tfm.attr("one_hot");
    t->floordiv = math.attr("floordiv");
    t->floormod = math.attr("floormod");
    t->bitcast = tfm.attr("bitcast");
    t->tensor_scatter_nd_update = tfm.attr("tensor_scatter_nd_update");
    t->expand_dims = tfm.attr("expand_dims");
    t->reshape = tfm.attr("reshape");
    t->stack = tfm.attr("stack");
    t->unstack = tfm.attr("unstack");
    t->init_scope = tfm.attr("init_scope");
    // The raw op searches row by row: each row of values is searched in the matching row of
    // sorted_inputs, as forward_interpolation needs.
    t->LowerBound = tfm.attr("raw_ops").attr("LowerBound");
    t->StaticHashTable = lookup.attr("StaticHashTable");
    t->KeyValueTensorInitializer = lookup.attr("KeyValueTensorInitializer");
    t->Normal = tfd.attr("Normal");
    t->Uniform = tfd.attr("Uniform");
    t->np_squeeze = np.attr("squeeze");
    t->np_array = np.attr("array");
    t->np_linspace = np.attr("linspace");
    t->np_unique = np.attr("unique");
    t->fieldkind_to_tf_type_map = py::module_::import("vantorel3.fieldkind").attr("fieldkind_to_tf_type_map");
    t->assert_dict_is_config_for_class =
        py::module_::import("vantorel3.utils.typehelpers").attr("assert_dict_is_config_for_class");
    return t;
}

}  // namespace

const Tf &tf() {
    // A function-local static is initialised exactly once, even with concurrent callers; if load
    // throws, the static stays uninitialised and the next call tries again.
    static Tf *t = load();
    return *t;
}

void set_plain(py::handle self, const char *name, py::handle value) {
    py::str key(name);
    // PyObject_GenericSetAttr bypasses the type's own __setattr__, which is where Keras wraps and
    // tracks values, and writes the value as a plain instance attribute; a nonzero return means a
    // Python error is set.
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object layer_dtype(py::handle self) { return tf().as_dtype(self.attr("dtype")); }

py::list new_list(py::handle items) {
    // PySequence_List builds a new list even when given a list; null means a Python error is set.
    PyObject *out = PySequence_List(items.ptr());
    if (!out) throw py::error_already_set();
    // Steals the reference because PySequence_List returns a new one.
    return py::reinterpret_steal<py::list>(out);
}

py::list own_column(py::handle self) {
    py::list out;
    out.append(self.attr("_col"));
    return out;
}

void check_config_tag(py::handle d, py::handle cls) { tf().assert_dict_is_config_for_class(d, cls); }

py::object rebuild_sub_transformers(py::handle cls, py::handle d, py::handle inverse) {
    // Reads the config's "sub_transformers" entry, so a config without that key fails at the
    // subscript.
    return cls.attr("_get_sub_transformers")(d[py::str("sub_transformers")], inverse);
}

// The meta's observed_dtype is the key; a kind missing from the map raises whatever error the
// map's lookup raises.
py::object tensor_dtype_of(py::handle meta) { return tf().fieldkind_to_tf_type_map[meta.attr("observed_dtype")]; }

namespace {

// The spacing of a floating dtype's values just below a power of two,
// relative to it: half its machine epsilon.  0 for a dtype this does not know.
double half_epsilon(const std::string &floating) {
    // Machine epsilon is 2^-52 for float64 and 2^-23 for float32, so half of each is 2^-53 and
    // 2^-24.
    if (floating == "float64") return std::ldexp(1.0, -53);
    if (floating == "float32") return std::ldexp(1.0, -24);
    if (floating == "float16") return std::ldexp(1.0, -11);
    if (floating == "bfloat16") return std::ldexp(1.0, -8);
    return 0.0;
}

}  // namespace

py::object saturating_cast(py::handle x, py::handle target_in) {
    const auto &t = tf();
    py::object target = t.as_dtype(target_in);
    py::object value = t.convert_to_tensor(x);
    py::object source = t.as_dtype(value.attr("dtype"));
    // An integer or other non-floating source dtype gives 0 here, which selects the plain cast
    // below.
    const double half_eps = half_epsilon(py::str(source.attr("name")));
    // A plain cast is used for a non-integer target, a non-floating source, or a floating dtype
    // with no known epsilon.
    if (!br::truthy(target.attr("is_integer")) || !br::truthy(source.attr("is_floating")) || half_eps == 0.0)
        return t.cast(value, target);
    // Both ends of an integer range are powers of two up to one: -2^(b-1)
    // (or 0) and 2^(b-1) - 1 for b bits.  The floats from 2^(b-1) up take
    // the maximum; below it they are clipped to the largest float under
    // 2^(b-1), which the cast turns into an integer in range.
    const long long bits = target.attr("size").cast<long long>() * 8 - (br::truthy(target.attr("is_unsigned")) ? 0 : 1);
    const double upper = std::ldexp(1.0, static_cast<int>(bits));
    // The target's minimum is -2^(b-1) or 0, which the float holds exactly, so the clipped lower
    // end casts back to that minimum.
    py::object lower = t.constant(target.attr("min"), py::arg("dtype") = source);
    // For a float32 source and an int32 target this is 2^31 (1 - 2^-24) = 2^31 - 128 = 2147483520,
    // the largest float32 below 2^31.
    py::object below_upper = t.constant(upper * (1.0 - half_eps), py::arg("dtype") = source);
    py::object cast = t.cast(t.clip_by_value(value, lower, below_upper), target);
    // Values at or above 2^31 take the target's maximum, 2^31 - 1, which a float32 cannot hold, so
    // the maximum is a constant in the target dtype.
    py::object at_or_above = t.greater_equal(value, t.constant(upper, py::arg("dtype") = source));
    return t.where(at_or_above, t.constant(target.attr("max"), py::arg("dtype") = target), cast);
}

namespace {

bool alnum(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

py::object graph_name(py::handle name) {
    // A non-str name comes back as the same object.
    if (!PyUnicode_Check(name.ptr())) return py::reinterpret_borrow<py::object>(name);
    PyObject *s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    // An empty name counts as already valid; otherwise the first character must be a letter, a
    // digit or ".".
    bool as_is = n == 0 || alnum(at(0)) || at(0) == '.';
    for (Py_ssize_t i = 0; as_is && i < n; ++i) {
        const Py_UCS4 c = at(i);
        const bool next_starts = i + 1 < n && (alnum(at(i + 1)) || at(i + 1) == '.');
        // A "." followed by another "." fails the check, and so does a ">" that is last or is not
        // followed by a letter, digit or "."; the loop stops at the first failing character.
        as_is = alnum(c) || c == '_' || c == '-' || c == '/' || (c == '.' && !(i + 1 < n && at(i + 1) == '.')) ||
                (c == '>' && next_starts);
    }
    if (as_is) return py::reinterpret_borrow<py::object>(name);
    std::string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = at(i);
        // A "_" or "-" is kept except in the first position, so "_a" becomes "..5f.a" and "a b"
        // becomes "a..20.b".
        if (alnum(c) || (i > 0 && (c == '_' || c == '-'))) {
            // Only ASCII letters, digits, "_" and "-" reach this line, so the narrowing keeps
            // their value.
            out.push_back(static_cast<char>(c));
            continue;
        }
        char hex[16];
        // The longest escape, "..10ffff." plus the terminator, takes 10 bytes, within the 16 of
        // the buffer.
        std::snprintf(hex, sizeof hex, "..%x.", static_cast<unsigned>(c));
        out += hex;
    }
    return py::str(out);
}

void merge_into(py::handle into, py::handle update) {
    auto store = [&](py::handle key, py::handle value) {
        if (PyObject_SetItem(into.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    };
    // A dict is iterated directly; any other update must offer items() yielding pairs indexed by 0
    // and 1. A key seen again overwrites the earlier value, and PyObject_SetItem lets into be any
    // mutable mapping.
    if (PyDict_Check(update.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(update)) store(item.first, item.second);
        return;
    }
    for (py::handle item : update.attr("items")()) store(item[py::int_(0)], item[py::int_(1)]);
}

// The scope is entered inside the constructor; if __enter__ throws, construction fails and the
// destructor never runs.
EagerScope::EagerScope() : cm_(tf().init_scope()) { cm_.attr("__enter__")(); }

EagerScope::~EagerScope() {
    // An exception in flight has been fetched into its error_already_set, so
    // the interpreter's error indicator is clear here.
    try {
        // Always exits with no exception information, even while a C++ exception is unwinding
        // through the scope.
        cm_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &e) {
        // A destructor must not throw, so an error from __exit__ is reported as unraisable and
        // dropped.
        e.discard_as_unraisable("leaving tf.init_scope");
    }
}

}  // namespace encoding
