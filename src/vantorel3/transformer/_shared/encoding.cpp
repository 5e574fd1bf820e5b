#include "vantorel3/transformer/_shared/encoding.hpp"

namespace encoding {

namespace {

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
    static Tf *t = load();
    return *t;
}

void set_plain(py::handle self, const char *name, py::handle value) {
    py::str key(name);
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object layer_dtype(py::handle self) { return tf().as_dtype(self.attr("dtype")); }

py::list new_list(py::handle items) {
    PyObject *out = PySequence_List(items.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

py::list own_column(py::handle self) {
    py::list out;
    out.append(self.attr("_col"));
    return out;
}

void check_config_tag(py::handle d, py::handle cls) { tf().assert_dict_is_config_for_class(d, cls); }

py::object rebuild_sub_transformers(py::handle cls, py::handle d, py::handle inverse) {
    return cls.attr("_get_sub_transformers")(d[py::str("sub_transformers")], inverse);
}

py::object tensor_dtype_of(py::handle meta) { return tf().fieldkind_to_tf_type_map[meta.attr("observed_dtype")]; }

void merge_into(py::handle into, py::handle update) {
    auto store = [&](py::handle key, py::handle value) {
        if (PyObject_SetItem(into.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    };
    if (PyDict_Check(update.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(update)) store(item.first, item.second);
        return;
    }
    for (py::handle item : update.attr("items")()) store(item[py::int_(0)], item[py::int_(1)]);
}

EagerScope::EagerScope() : cm_(tf().init_scope()) { cm_.attr("__enter__")(); }

EagerScope::~EagerScope() {
    // An exception in flight has been fetched into its error_already_set, so
    // the interpreter's error indicator is clear here.
    try {
        cm_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("leaving tf.init_scope");
    }
}

}  // namespace encoding
