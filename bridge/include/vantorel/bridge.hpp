// The bridge: what every native module of the package needs in order to be
// the Python object users expect.
//
//  * NativeFunction: one callable type for functions, methods, class and
//    static methods and property accessors.  Python-style argument binding,
//    a signature that `inspect` reads, binding through __get__, pickling by
//    reference, no __code__ (so autograph calls it as it is).
//  * ClassBuilder: classes made through Python's own type machinery
//    (types.new_class), with any bases and metaclass, registered on their
//    module under their true __module__ and __qualname__.
//  * Small helpers: exact-type argument checks and their message, declared
//    result checks, assertion-only checks that honour `python -O`, raisers,
//    truth tests, key access, built-in types, pydantic fields and checks,
//    memoisation per instance, and lazy imports.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vantorel::bridge {

namespace py = pybind11;

// ---------------------------------------------------------------- parameters

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;   // null handle: required
    PyTypeObject *exact = nullptr;  // exact built-in type the argument must have
    bool optional = false;          // with `exact`: None is accepted too
    py::object annotation;          // shown by inspect; null handle: none

    Param(const char *n) : name(n) {}  // NOLINT: a bare name is a plain parameter
    Param(std::string n) : name(std::move(n)) {}  // NOLINT

    // A default value makes the parameter optional for the caller.
    Param &&def(py::object value) && { default_value = std::move(value); return std::move(*this); }
    Param &&def_none() && { default_value = py::none(); return std::move(*this); }
    // Exactly this built-in type (a subclass, a bool for an int and None are refused).
    Param &&is(PyTypeObject *type) && { exact = type; return std::move(*this); }
    // Exactly this built-in type or None.
    Param &&is_optional(PyTypeObject *type) && { exact = type; optional = true; return std::move(*this); }
    Param &&kw_only() && { kind = Kind::KeywordOnly; return std::move(*this); }
    Param &&pos_only() && { kind = Kind::PositionalOnly; return std::move(*this); }
    Param &&annotate(py::object a) && { annotation = std::move(a); return std::move(*this); }
    Param &&annotate(const char *a) && { annotation = py::str(a); return std::move(*this); }
};

inline Param arg(const char *name) { return Param(name); }
inline Param varargs(const char *name = "args") { Param p(name); p.kind = Kind::VarPositional; return p; }
inline Param varkw(const char *name = "kwargs") { Param p(name); p.kind = Kind::VarKeyword; return p; }

// The bound arguments of one call, one slot per parameter in declaration
// order.  Slots are borrowed for the duration of the call; a *args slot holds
// a tuple and a **kwargs slot a dict.
class Args {
  public:
    Args(PyObject *const *slots, size_t n) : slots_(slots), n_(n) {}
    py::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const { return n_; }
    bool is_none(size_t i) const { return slots_[i] == Py_None; }
    template <typename T> T get(size_t i) const { return py::handle(slots_[i]).cast<T>(); }

  private:
    PyObject *const *slots_;
    size_t n_;
};

using Impl = std::function<py::object(const Args &)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    std::string doc;
    std::vector<Param> params;
    py::object return_annotation;  // null handle: none
    Impl impl;
    // Above 0: a memoised method (ClassBuilder::memoised) that keeps up to
    // this many results per instance.
    size_t memo_size = 0;
};

// The instance attribute under which memoised methods keep their caches: a
// dict from each memoised function to its cache, a dict from the arguments
// of a call (as passed, without the instance) to its result, least recently
// used first.  Nothing in it refers to the instance, so the caches go with the
// instance's last reference; pickles and copies leave it out.
inline constexpr char memo_attr[] = "_memo";

// A new native function object.
py::object make_function(FunctionSpec spec);

// Is this object one of our native functions?
bool is_native_function(py::handle obj);
// The native function type (one type for every module of the process).
py::object native_function_type();

// ------------------------------------------------------------------- modules

// Defines module-level functions on a module, and classes through ClassBuilder.
class Module {
  public:
    explicit Module(py::module_ m);
    py::module_ &module() { return m_; }
    const std::string &name() const { return name_; }

    // Defines `name` on the module and returns the function.
    py::object def(const char *name, std::vector<Param> params, Impl impl, const char *doc = "",
                   py::object return_annotation = py::object());

  private:
    py::module_ m_;
    std::string name_;
};

// ------------------------------------------------------------------- classes

class ClassBuilder {
  public:
    ClassBuilder(Module &mod, const char *name, py::tuple bases, py::dict kwds = py::dict());

    // Class attributes, entered in this order into the class namespace (an
    // Enum counts its members in this order).
    ClassBuilder &doc(const char *text);
    ClassBuilder &attr(const char *name, py::object value);
    ClassBuilder &annotation(const char *name, py::object type);  // for pydantic fields, dataclasses, ...

    // Methods.  `self` (or `cls`) is the first parameter, as in Python.
    py::object method(const char *name, std::vector<Param> params, Impl impl, const char *doc = "",
                      py::object return_annotation = py::object());
    py::object classmethod(const char *name, std::vector<Param> params, Impl impl, const char *doc = "",
                           py::object return_annotation = py::object());
    py::object staticmethod(const char *name, std::vector<Param> params, Impl impl, const char *doc = "",
                            py::object return_annotation = py::object());
    // A method memoised per instance: up to `maxsize` results for each
    // instance, the least recently used dropped first; a hit returns the stored
    // object itself, a call that raises stores nothing, and an unhashable
    // argument raises the interpreter's TypeError before the method runs.
    // Unless the class defines its own, it gets a __getstate__ that leaves the
    // caches out of pickles and copies.
    py::object memoised(const char *name, std::vector<Param> params, Impl impl, const char *doc = "",
                        size_t maxsize = 128);
    // An abstract operation: raises NotImplementedError without a message.
    // With `enforce`, it is marked so that ABCMeta refuses to instantiate.
    py::object abstract(const char *name, std::vector<Param> params, bool enforce = true, const char *doc = "");
    py::object property(const char *name, Impl getter, Impl setter = nullptr, const char *doc = "");
    py::object abstract_property(const char *name, const char *doc = "");

    // A function made for this class (qualname Class.name) without entering it.
    py::object function(const char *name, std::vector<Param> params, Impl impl, const char *doc = "",
                        py::object return_annotation = py::object());

    // Creates the class with types.new_class, sets it on the module, and
    // returns it.  Afterwards `cls()` returns it too (for super() calls).
    py::object build();
    const py::object &cls() const { return *cls_; }
    std::shared_ptr<py::object> cls_cell() const { return cls_; }
    std::string qualname_of(const char *member) const { return qualname_ + "." + member; }

  private:
    Module &mod_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::dict kwds_;
    std::vector<std::pair<std::string, py::object>> entries_;
    py::dict annotations_;
    std::shared_ptr<py::object> cls_;
    bool has_memoised_ = false;
};

// super(cls, self).<name>
py::object super_attr(py::handle cls, py::handle self, const char *name);

// -------------------------------------------------------------------- checks

// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
[[noreturn]] void raise_arg_type(const char *arg, const char *expected, py::handle given);
// Exact type test for a value that was not bound through a signature.
void check_exact(py::handle value, PyTypeObject *type, const char *arg, bool optional = false);
// Declared result / attribute check: TypeError "Expected %s, got %.200s".
py::object check_result(py::object value, PyTypeObject *type, const char *type_name);

// True unless the interpreter runs with -O (read when called).
bool assertions_enabled();
[[noreturn]] void raise_assertion(const std::string &message);
[[noreturn]] void raise_not_implemented();  // no message
[[noreturn]] void raise_value_error(const std::string &message);
[[noreturn]] void raise_type_error(const std::string &message);
[[noreturn]] void raise_key_error(py::object key);

// Any exception type with a message (IndexError, AttributeError, ...).
[[noreturn]] void raise_error(PyObject *type, const std::string &message);

// -------------------------------------------------------------------- values

// Python's truth test of an object; a failing test raises its error.
bool truthy(py::handle obj);
// mapping[key], with the mapping's own error for a missing key.
py::object get_key(py::handle mapping, const char *key);
// An integer argument (an int, or anything with __index__) as a 64-bit value,
// without a cast error: one beyond 64 bits saturates at the nearest end of the
// range, so comparisons with sizes and counts keep their sense, and sets
// `overflow` (when given) to -1 or +1 (0 otherwise).  A value that is no
// integer raises the interpreter's TypeError.
long long clamped_int(py::handle value, int *overflow = nullptr);
// A built-in by name (builtins.<name>).
py::object builtin(const char *name);
// The `type` and `str` built-in types.
py::object type_object();
py::object str_type();
// typing.Optional[type].
py::object optional(py::handle type);
// A compiled regular expression: the `re` module's own pattern object.
py::object regex(py::handle pattern);

// --------------------------------------------------------- context managers

// Runs `body` inside the context manager `manager`, as a with-statement does:
// `__exit__` gets the error that leaves `body` (its type, value and traceback,
// None for the traceback of an error raised from C++) or three Nones, and the
// error then propagates unchanged.  A pybind11 exception thrown by `body` (a
// failed cast, say) becomes its Python error first.  Returns what `body`
// returns.
template <typename F> std::invoke_result_t<F &> with_context(py::handle manager, F &&body) {
    py::handle type = py::type::handle_of(manager);
    py::object exit = type.attr("__exit__");
    type.attr("__enter__")(manager);
    auto leave = [&](py::error_already_set &error) {
        py::object trace = error.trace();
        exit(manager, error.type(), error.value(), trace ? trace : py::object(py::none()));
    };
    auto run = [&]() -> std::invoke_result_t<F &> {
        try {
            return body();
        } catch (py::error_already_set &error) {
            leave(error);
            throw;
        } catch (py::builtin_exception &thrown) {
            thrown.set_error();
            py::error_already_set error;
            leave(error);
            throw error;
        }
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
        run();
        exit(manager, py::none(), py::none(), py::none());
    } else {
        std::invoke_result_t<F &> result = run();
        exit(manager, py::none(), py::none(), py::none());
        return result;
    }
}

// ------------------------------------------------------ validated records

// pydantic.Field(default, description=..., **extra); no description when null.
py::object field(py::object default_value, const char *description, py::dict extra = py::dict());
// pydantic.validator(field_name, allow_reuse=...)(fn): a check of one field.
py::object field_check(py::object fn, const char *field_name, bool allow_reuse = false);
// pydantic.root_validator(skip_on_failure=True, allow_reuse=...)(fn): a
// whole-record check that runs after the field checks.
py::object root_check(py::object fn, bool allow_reuse = false);

// ------------------------------------------------------------------ imports

// An attribute of a module, imported on first use and kept.
class Lazy {
  public:
    Lazy(const char *module, const char *attr = nullptr) : module_(module), attr_(attr ? attr : "") {}
    py::handle get();
    py::handle operator*() { return get(); }
    template <typename... A> py::object operator()(A &&...a) { return get()(std::forward<A>(a)...); }

  private:
    const char *module_;
    std::string attr_;
    PyObject *value_ = nullptr;  // kept for the life of the process
};

// repr()/str() as Python renders them, as std::string.
std::string repr(py::handle obj);
std::string str(py::handle obj);
// The interpreter's own name for an object's type (its C-level name).
const char *type_name(py::handle obj);

}  // namespace vantorel::bridge

// A deliverable module's entry point.
#define VANTOREL_MODULE(name, variable) PYBIND11_MODULE(name, variable)
