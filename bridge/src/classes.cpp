// Modules, classes made through Python's type machinery, checks, imports,
// and the small value helpers (truth tests, key access, integer arguments, built-in types,
// regular expressions, pydantic fields and checks).
#include "vantorel/bridge.hpp"

#include <climits>

namespace vantorel::bridge {

// -------------------------------------------------------------------- module

Module::Module(py::module_ m) : m_(std::move(m)), name_(py::str(m_.attr("__name__")).cast<std::string>()) {}

// The qualname is the bare name, since the function sits at module level, and __module__ is the
// module's own __name__; setting the attribute replaces any earlier def of the same name on the
// module.
py::object Module::def(const char *name, std::vector<Param> params, Impl impl, const char *doc,
                       py::object return_annotation) {
    FunctionSpec spec{name, name, name_, doc ? doc : "", std::move(params), std::move(return_annotation),
                      std::move(impl)};
    py::object fn = make_function(std::move(spec));
    m_.attr(name) = fn;
    return fn;
}

// ------------------------------------------------------------------- classes

ClassBuilder::ClassBuilder(Module &mod, const char *name, py::tuple bases, py::dict kwds)
    : mod_(mod), name_(name), qualname_(name), bases_(std::move(bases)), kwds_(std::move(kwds)),
      cls_(std::make_shared<py::object>()) {}

ClassBuilder &ClassBuilder::doc(const char *text) { return attr("__doc__", py::str(text)); }

// Entries are only recorded here and reach the class in build(); a name added twice is assigned
// twice in the namespace, in that order.
ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    entries_.emplace_back(name, std::move(value));
    return *this;
}

// Annotations go to a separate dict, which build() installs as __annotations__ only when it has at
// least one entry; a name annotated twice keeps the last type.
ClassBuilder &ClassBuilder::annotation(const char *name, py::object type) {
    annotations_[name] = std::move(type);
    return *this;
}

// Gives the function this class's qualname and the module's name, so a member `rows` of class
// `Table` gets `Table.rows`; nothing is entered, so the caller decides where it goes.
py::object ClassBuilder::function(const char *name, std::vector<Param> params, Impl impl, const char *doc,
                                  py::object return_annotation) {
    FunctionSpec spec{name, qualname_of(name), mod_.name(), doc ? doc : "", std::move(params),
                      std::move(return_annotation), std::move(impl)};
    return make_function(std::move(spec));
}

py::object ClassBuilder::method(const char *name, std::vector<Param> params, Impl impl, const char *doc,
                                py::object return_annotation) {
    py::object fn = function(name, std::move(params), std::move(impl), doc, std::move(return_annotation));
    attr(name, fn);
    return fn;
}

// The namespace gets the classmethod wrapper, but the caller gets the unwrapped function, which it
// can call directly with the class as first argument.
py::object ClassBuilder::classmethod(const char *name, std::vector<Param> params, Impl impl, const char *doc,
                                     py::object return_annotation) {
    py::object fn = function(name, std::move(params), std::move(impl), doc, std::move(return_annotation));
    py::object wrapped = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
    if (!wrapped) throw py::error_already_set();
    attr(name, wrapped);
    return fn;
}

py::object ClassBuilder::staticmethod(const char *name, std::vector<Param> params, Impl impl, const char *doc,
                                      py::object return_annotation) {
    py::object fn = function(name, std::move(params), std::move(impl), doc, std::move(return_annotation));
    py::object wrapped = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    if (!wrapped) throw py::error_already_set();
    attr(name, wrapped);
    return fn;
}

// A non-zero memo_size routes every call through the per-instance cache; a maxsize of 0 leaves
// memo_size at 0, so the method runs uncached, yet has_memoised_ is still set and build() still
// adds __getstate__.
py::object ClassBuilder::memoised(const char *name, std::vector<Param> params, Impl impl, const char *doc,
                                  size_t maxsize) {
    FunctionSpec spec{name, qualname_of(name), mod_.name(), doc ? doc : "", std::move(params), py::object(),
                      std::move(impl)};
    spec.memo_size = maxsize;
    py::object fn = make_function(std::move(spec));
    attr(name, fn);
    has_memoised_ = true;
    return fn;
}

namespace {

// The state that pickling and copying take from an instance, without the
// caches of its memoised methods: the instance's dict, or the pair of dict
// and slots of a class with __slots__.
py::object without_memo(py::object state) {
    // strip returns a null handle when the value is no dict or holds no cache entry, so an
    // unaffected state comes back unchanged, without a copy; otherwise it removes the key from a
    // copy and leaves the live instance dict untouched.
    py::str key(memo_attr);
    auto strip = [&key](py::handle dict) -> py::object {
        if (!PyDict_Check(dict.ptr()) || !PyDict_Contains(dict.ptr(), key.ptr())) return py::object();
        py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(dict.ptr()));
        if (!copy) throw py::error_already_set();
        if (PyDict_DelItem(copy.ptr(), key.ptr()) < 0) throw py::error_already_set();
        return copy;
    };
    if (py::object dict = strip(state)) return dict;
    // A two-item tuple is the (dict, slots) state of a class with __slots__; only its first item
    // can carry the caches, and the slots item is passed on as it is.
    if (PyTuple_CheckExact(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        if (py::object dict = strip(PyTuple_GET_ITEM(state.ptr(), 0)))
            return py::make_tuple(dict, py::handle(PyTuple_GET_ITEM(state.ptr(), 1)));
    }
    return state;
}

}  // namespace

// The body ignores its arguments and raises a bare NotImplementedError; __isabstractmethod__
// matters only to ABCMeta, which then refuses to instantiate the class.
py::object ClassBuilder::abstract(const char *name, std::vector<Param> params, bool enforce, const char *doc) {
    py::object fn = function(
        name, std::move(params), [](const Args &) -> py::object { raise_not_implemented(); }, doc);
    if (enforce) fn.attr("__isabstractmethod__") = true;
    attr(name, fn);
    return fn;
}

// The getter takes just self and the setter self and value; without a setter the property is
// read-only. The property gets the docstring only when it is non-empty, otherwise None.
py::object ClassBuilder::property(const char *name, Impl getter, Impl setter, const char *doc) {
    py::object fget = function(name, {"self"}, std::move(getter), doc);
    py::object fset = py::none();
    if (setter) fset = function(name, {"self", "value"}, std::move(setter));
    py::object prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(
        fget, fset, py::none(), doc && *doc ? py::object(py::str(doc)) : py::object(py::none()));
    attr(name, prop);
    return prop;
}

// property reports itself abstract when its getter carries __isabstractmethod__, which is what
// ABCMeta checks.
py::object ClassBuilder::abstract_property(const char *name, const char *doc) {
    py::object fget = function(
        name, {"self"}, [](const Args &) -> py::object { raise_not_implemented(); }, doc);
    fget.attr("__isabstractmethod__") = true;
    py::object prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(fget);
    attr(name, prop);
    return prop;
}

// __getstate__ is added only when a memoised method exists and the class has none of its own. Its
// body reads the class through the shared cls_ cell, still empty at this point and filled below,
// and asks super() for the next __getstate__ in the MRO before stripping the caches.
py::object ClassBuilder::build() {
    bool own_getstate = false;
    for (const auto &e : entries_) own_getstate = own_getstate || e.first == "__getstate__";
    if (has_memoised_ && !own_getstate) {
        auto cls = cls_;
        method("__getstate__", {"self"}, [cls](const Args &a) -> py::object {
            return without_memo(super_attr(*cls, a[0], "__getstate__")());
        });
    }
    // The namespace is filled through the metaclass's own __prepare__
    // mapping, in declaration order, exactly as a class statement would.
    auto entries = entries_;
    py::str module(mod_.name());
    py::str qualname(qualname_);
    py::dict annotations = annotations_;
    // types.new_class calls this body with the mapping from the metaclass's __prepare__;
    // __module__ and __qualname__ go in before the entries, as a class statement sets them.
    py::cpp_function body([entries, module, qualname, annotations](py::object ns) {
        ns["__module__"] = module;
        ns["__qualname__"] = qualname;
        if (py::len(annotations)) ns["__annotations__"] = annotations;
        for (const auto &e : entries) ns[py::str(e.first)] = e.second;
    });
    static Lazy new_class("types", "new_class");
    py::object cls = new_class(py::str(name_), bases_, kwds_, body);
    *cls_ = cls;
    // The class is stored on its module under its own name, so a lookup by __module__ and
    // __qualname__ finds it.
    mod_.module().attr(name_.c_str()) = cls;
    return cls;
}

py::object super_attr(py::handle cls, py::handle self, const char *name) {
    static Lazy super("builtins", "super");
    return super(cls, self).attr(name);
}

// -------------------------------------------------------------------- checks

void raise_arg_type(const char *arg, const char *expected, py::handle given) {
    // Each name is cut to 200 characters by %.200s; the error is set first and then thrown as
    // error_already_set, which carries it back to Python.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
                 Py_TYPE(given.ptr())->tp_name);
    throw py::error_already_set();
}

// The test is type identity, so a subclass fails and a bool is refused where int is expected; None
// passes only when optional is set.
void check_exact(py::handle value, PyTypeObject *type, const char *arg, bool optional) {
    if (Py_TYPE(value.ptr()) == type || (optional && value.is_none())) return;
    raise_arg_type(arg, type->tp_name, value);
}

py::object check_result(py::object value, PyTypeObject *type, const char *type_name) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// sys.flags is fetched once, but optimize is read at every call: 0 normally, 1 under -O and 2
// under -OO, and only 0 counts as enabled.
bool assertions_enabled() {
    static Lazy flags("sys", "flags");
    return flags.get().attr("optimize").cast<long>() == 0;
}

void raise_assertion(const std::string &message) {
    PyErr_SetString(PyExc_AssertionError, message.c_str());
    throw py::error_already_set();
}

void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

void raise_value_error(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

void raise_type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

void raise_key_error(py::object key) {
    // Wrapped in a one-tuple so that a tuple key stays one argument.
    PyObject *exc = PyObject_CallOneArg(PyExc_KeyError, key.ptr());
    if (exc) {
        PyErr_SetObject(PyExc_KeyError, exc);
        Py_DECREF(exc);
    }
    throw py::error_already_set();
}

// ------------------------------------------------------------------- imports

py::handle Lazy::get() {
    // The import runs on the first call only; if it or the attribute lookup throws, value_ stays
    // null and the next call tries again. The released reference is never dropped, so the handle
    // stays valid.
    if (!value_) {
        py::object m = py::module_::import(module_);
        py::object v = attr_.empty() ? m : m.attr(attr_.c_str());
        value_ = v.release().ptr();
    }
    return value_;
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }
std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
const char *type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// ------------------------------------------------------------------- values

void raise_error(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A -1 from PyObject_IsTrue means __bool__ or __len__ raised; that error is thrown rather than
// read as false.
bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object get_key(py::handle mapping, const char *key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// PyNumber_Index accepts an int or an object with __index__ and raises TypeError otherwise.
// Out-of-range values saturate: 2**70 gives LLONG_MAX with overflow +1, -2**70 gives LLONG_MIN
// with -1, and 5 gives 5 with 0. A -1 result is an error only when an exception is set, since -1
// is also a valid value.
long long clamped_int(py::handle value, int *overflow) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int over = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &over);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) *overflow = over;
    return over > 0 ? LLONG_MAX : over < 0 ? LLONG_MIN : v;
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object type_object() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type)); }

py::object str_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)); }

py::object optional(py::handle type) {
    static Lazy Optional("typing", "Optional");
    return Optional.get()[type];
}

py::object regex(py::handle pattern) {
    static Lazy compile("re", "compile");
    return compile(pattern);
}

// The description joins the extra keywords, replacing any description already there, and all of
// them reach pydantic.Field as keyword arguments after the default.
py::object field(py::object default_value, const char *description, py::dict extra) {
    static Lazy Field("pydantic", "Field");
    if (description) extra["description"] = description;
    return Field(std::move(default_value), **extra);
}

py::object field_check(py::object fn, const char *field_name, bool allow_reuse) {
    static Lazy validator("pydantic", "validator");
    return validator(field_name, py::arg("allow_reuse") = allow_reuse)(fn);
}

// skip_on_failure=True keeps the whole-record check from running once a field check has failed.
py::object root_check(py::object fn, bool allow_reuse) {
    static Lazy root_validator("pydantic", "root_validator");
    return root_validator(py::arg("skip_on_failure") = true, py::arg("allow_reuse") = allow_reuse)(fn);
}

}  // namespace vantorel::bridge
