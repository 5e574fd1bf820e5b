// The native callable type and its Python-style argument binding.
#include "vantorel/bridge.hpp"

#include <structmember.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantorel::bridge {
namespace {

// Layout of each native function object. The vectorcall pointer sits at the offset published as
// __vectorcalloffset__, dict and weakrefs at __dictoffset__ and __weaklistoffset__. spec and
// param_names are heap objects owned by the function and freed in fn_dealloc; the counts and var
// indices are computed once in make_function, -1 meaning no *args or **kwargs.
struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionSpec *spec;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *signature;  // built on first request
    PyObject *dict;
    PyObject *weakrefs;
    std::vector<PyObject *> *param_names;  // interned, one per parameter
    Py_ssize_t n_positional;               // positional-only + positional-or-keyword
    Py_ssize_t n_pos_defaults;
    Py_ssize_t varargs_index;
    Py_ssize_t varkw_index;
};

// Joins names as CPython's argument errors do: one gives 'a', two give 'a' and 'b', three give
// 'a', 'b', and 'c'.
std::string join_names(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

const char *qual(FnObject *f) { return PyUnicode_AsUTF8(f->qualname); }

// With qualname f and names a and b the message is "f() missing 2 required positional arguments:
// 'a' and 'b'"; kind is positional or keyword-only.
void missing_error(FnObject *f, const std::vector<std::string> &names, const char *kind) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required %s argument%s: %s", qual(f), (Py_ssize_t)names.size(),
                 kind, names.size() == 1 ? "" : "s", join_names(names).c_str());
}

// With three positional parameters, one defaulted, and four given: "f() takes from 2 to 3
// positional arguments but 4 were given"; with one keyword-only argument also given, "but 4
// positional arguments (and 1 keyword-only argument) were given".
void too_many_positional(FnObject *f, Py_ssize_t given, Py_ssize_t kwonly_given) {
    Py_ssize_t argcount = f->n_positional;
    bool plural = argcount != 1;
    std::string sig;
    if (f->n_pos_defaults) {
        sig = "from " + std::to_string(argcount - f->n_pos_defaults) + " to " + std::to_string(argcount);
        plural = true;
    } else {
        sig = std::to_string(argcount);
    }
    std::string kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", qual(f), sig.c_str(),
                 plural ? "s" : "", given, kwonly_sig.c_str(), (given == 1 && !kwonly_given) ? "was" : "were");
}

// Keyword names from call sites are usually interned, so an identity match over all parameters is
// tried first and string comparison only after; -1 means no parameter has that name.
Py_ssize_t find_param(FnObject *f, PyObject *key) {
    auto &names = *f->param_names;
    for (size_t j = 0; j < names.size(); ++j)
        if (names[j] == key) return (Py_ssize_t)j;
    for (size_t j = 0; j < names.size(); ++j) {
        int eq = PyUnicode_Compare(names[j], key);
        if (eq == 0) return (Py_ssize_t)j;
    }
    return -1;
}

// C++ exceptions must not unwind into the interpreter, so each becomes a Python error here and
// null is returned. A null object from the body becomes None; a std::exception keeps an error
// already set, or else becomes RuntimeError with its what() text.
PyObject *call_impl(FnObject *f, PyObject *const *slots, size_t n) {
    try {
        py::object result = f->spec->impl(Args(slots, n));
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Binds the arguments to the parameters, as Python does, and calls the body.
PyObject *bind_and_call(FnObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // Slots are filled in CPython's order: leading positionals, the *args tuple, keywords,
    // defaults, then exact type checks. Every slot is borrowed: arguments from the caller,
    // defaults from the spec, *args and **kwargs from locals that live until the body returns.
    const auto &params = f->spec->params;
    const size_t np = params.size();
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

    // Up to 12 parameters use the stack array; more get a heap vector of exactly np slots.
    PyObject *small[12];
    std::vector<PyObject *> large;
    PyObject **slots = small;
    if (np > 12) {
        large.resize(np);
        slots = large.data();
    }
    for (size_t i = 0; i < np; ++i) slots[i] = nullptr;

    py::object varargs, varkw;
    const Py_ssize_t npos = f->n_positional;
    // Only the first n_positional arguments go to named slots; the rest belong to *args or are an
    // error reported below.
    const Py_ssize_t ncopy = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < ncopy; ++i) slots[i] = args[i];
    if (f->varargs_index >= 0) {
        Py_ssize_t extra = nargs > npos ? nargs - npos : 0;
        varargs = py::reinterpret_steal<py::object>(PyTuple_New(extra));
        if (!varargs) return nullptr;
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(varargs.ptr(), i, Py_NewRef(args[npos + i]));
        slots[f->varargs_index] = varargs.ptr();
    }
    if (f->varkw_index >= 0) {
        varkw = py::reinterpret_steal<py::object>(PyDict_New());
        if (!varkw) return nullptr;
        slots[f->varkw_index] = varkw.ptr();
    }

    Py_ssize_t kwonly_given = 0;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            // A name that matches no parameter is treated as VarKeyword, which sends it to
            // **kwargs or to the unexpected-keyword error.
            Py_ssize_t j = find_param(f, key);
            Kind kind = j >= 0 ? params[j].kind : Kind::VarKeyword;
            if (j >= 0 && (kind == Kind::PositionalOrKeyword || kind == Kind::KeywordOnly)) {
                // A slot already filled by position or an earlier keyword is a duplicate, as in
                // f(1, a=1) for a first parameter a.
                if (slots[j]) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qual(f), key);
                    return nullptr;
                }
                slots[j] = value;
                if (kind == Kind::KeywordOnly) ++kwonly_given;
                continue;
            }
            // With **kwargs, unknown names and names of positional-only parameters go into the
            // dict, as Python puts a=2 into kw for def f(a, /, **kw) called as f(1, a=2).
            if (f->varkw_index >= 0) {
                if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
                continue;
            }
            if (j >= 0 && kind == Kind::PositionalOnly) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got some positional-only arguments passed as keyword arguments: '%U'", qual(f),
                             key);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qual(f), key);
            }
            return nullptr;
        }
    }
    // Checked after the keywords so that the message can count the keyword-only arguments given.
    if (nargs > npos && f->varargs_index < 0) {
        too_many_positional(f, nargs, kwonly_given);
        return nullptr;
    }

    // Defaults are borrowed from the spec, which lives as long as the function object; every
    // missing name is collected before one error is raised.
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < npos; ++i) {
        if (slots[i]) continue;
        if (params[i].default_value) {
            slots[i] = params[i].default_value.ptr();
        } else {
            missing.push_back(params[i].name);
        }
    }
    if (!missing.empty()) {
        missing_error(f, missing, "positional");
        return nullptr;
    }
    // Past n_positional lie *args, keyword-only and **kwargs slots; the var slots are already
    // filled, so only keyword-only parameters can be missing here.
    for (size_t i = npos; i < np; ++i) {
        if (slots[i] || params[i].kind != Kind::KeywordOnly) continue;
        if (params[i].default_value) {
            slots[i] = params[i].default_value.ptr();
        } else {
            missing.push_back(params[i].name);
        }
    }
    if (!missing.empty()) {
        missing_error(f, missing, "keyword-only");
        return nullptr;
    }

    // Runs after defaults are filled, so a default is checked too: a None default passes only with
    // is_optional.
    for (size_t i = 0; i < np; ++i) {
        PyTypeObject *exact = params[i].exact;
        if (!exact) continue;
        PyObject *v = slots[i];
        if (Py_TYPE(v) == exact || (v == Py_None && params[i].optional)) continue;
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     params[i].name.c_str(), exact->tp_name, Py_TYPE(v)->tp_name);
        return nullptr;
    }
    return call_impl(f, slots, np);
}

// ------------------------------------------------------- memoised methods
//
// A memoised method keeps its results in the instance's own dict (see
// memo_attr): the caches live and die with the instance and hold nothing of
// it.  Each cache is a dict from the call's arguments to the result, kept in
// order of use, so the first entry is the least recently used.  All the
// bookkeeping runs under the GIL; where a lookup lets other threads run (a
// key's own __hash__ or __eq__, the method itself, an evicted result's
// finaliser), every step takes the cache as it then finds it.

// Separates the positional arguments of a key from the keyword ones, so that
// an argument given by position and by keyword makes two keys.
PyObject *keyword_mark() {
    // A bare object made once and kept for the process; no argument equals it but itself, so it
    // divides the positional part of a key from the keyword part.
    static PyObject *mark = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return mark;
}

// The key of a call: the positional arguments after the instance, then the
// mark and every keyword name and value in call order, the instance's own
// keyword (index `self_kw`, or -1) left out.
PyObject *memo_key(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t self_kw) {
    // For m(obj, 1, k=2) the key is (1, mark, 'k', 2); for m(self=obj, x=1) first is 0, nargs is 0
    // and the key is (mark, 'x', 1); with no keywords the mark is left out, so m(obj, 1) gives
    // (1,).
    const Py_ssize_t first = self_kw < 0 ? 1 : 0;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) - (self_kw < 0 ? 0 : 1) : 0;
    PyObject *mark = keyword_mark();
    if (!mark) return nullptr;
    const Py_ssize_t npos = nargs - first;
    PyObject *key = PyTuple_New(npos + (nkw ? 1 + 2 * nkw : 0));
    if (!key) return nullptr;
    Py_ssize_t at = 0;
    for (Py_ssize_t i = first; i < nargs; ++i) PyTuple_SET_ITEM(key, at++, Py_NewRef(args[i]));
    if (nkw) {
        PyTuple_SET_ITEM(key, at++, Py_NewRef(mark));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            if (k == self_kw) continue;
            PyTuple_SET_ITEM(key, at++, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
            PyTuple_SET_ITEM(key, at++, Py_NewRef(args[nargs + k]));
        }
    }
    return key;
}

// The cache of method `fn` in the instance's dict, made on first use (new
// reference).  An instance without a dict raises AttributeError.
PyObject *instance_cache(PyObject *self, PyObject *fn) {
    // PyObject_GenericGetDict creates the instance dict when it has none yet. The dict under
    // memo_attr maps each memoised function object to its own cache, so two memoised methods of
    // one instance never share entries.
    static PyObject *name = PyUnicode_InternFromString(memo_attr);
    if (!name) return nullptr;
    auto dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return nullptr;
    auto get_or_add = [](PyObject *mapping, PyObject *key) -> PyObject * {
        PyObject *found = PyDict_GetItemWithError(mapping, key);
        if (found) return Py_NewRef(found);
        if (PyErr_Occurred()) return nullptr;
        PyObject *fresh = PyDict_New();
        if (!fresh) return nullptr;
        // PyDict_SetDefault returns a borrowed reference to whichever dict ended up stored, so the
        // fresh one is dropped when another was there.
        found = PyDict_SetDefault(mapping, key, fresh);  // another thread's dict, if it came first
        Py_XINCREF(found);
        Py_DECREF(fresh);
        return found;
    };
    auto caches = py::reinterpret_steal<py::object>(get_or_add(dict.ptr(), name));
    if (!caches) return nullptr;
    if (!PyDict_Check(caches.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%U' of %.200s is not a dict", name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return get_or_add(caches.ptr(), fn);
}

PyObject *memo_call(FnObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The instance: the first positional argument, or the first parameter by keyword.
    PyObject *self = nargs > 0 ? args[0] : nullptr;
    Py_ssize_t self_kw = -1;
    if (!self && kwnames && !f->param_names->empty()) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames) && !self; ++k) {
            if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), f->param_names->front()) != 0) continue;
            self = args[nargs + k];
            self_kw = k;
        }
    }
    if (!self) return bind_and_call(f, args, nargsf, kwnames);  // which reports the missing instance

    auto key = py::reinterpret_steal<py::object>(memo_key(args, nargs, kwnames, self_kw));
    // Hashing the key first makes an unhashable argument raise TypeError before the cache is
    // touched or the method runs.
    if (!key || PyObject_Hash(key.ptr()) == -1) return nullptr;  // an unhashable argument
    auto cache = py::reinterpret_steal<py::object>(instance_cache(self, reinterpret_cast<PyObject *>(f)));
    if (!cache) return nullptr;

    // The hit gets its own reference before the delete, so removing it from the dict cannot free
    // it. Deleting and reinserting moves the key to the end of the insertion order, which keeps
    // the first entry the least recently used.
    if (PyObject *hit = PyDict_GetItemWithError(cache.ptr(), key.ptr())) {
        auto result = py::reinterpret_borrow<py::object>(hit);
        // Most recently used now: to the end of the order.  An entry that
        // another thread dropped meanwhile stays dropped.
        if (PyDict_DelItem(cache.ptr(), key.ptr()) == 0) {
            if (PyDict_SetItem(cache.ptr(), key.ptr(), result.ptr()) < 0) return nullptr;
        } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
        } else {
            return nullptr;
        }
        return result.release().ptr();
    }
    if (PyErr_Occurred()) return nullptr;

    auto result = py::reinterpret_steal<py::object>(bind_and_call(f, args, nargsf, kwnames));
    if (!result) return nullptr;  // a failing call stores nothing
    // Another call with this key that finished first keeps its entry.
    const int present = PyDict_Contains(cache.ptr(), key.ptr());
    if (present < 0) return nullptr;
    if (present) return result.release().ptr();
    if (PyDict_SetItem(cache.ptr(), key.ptr(), result.ptr()) < 0) return nullptr;
    // Deletes the first entry in insertion order until the size is within memo_size: with
    // memo_size 2 and a, b cached, caching c removes a. The oldest key is held while deleting,
    // since the delete drops the dict's reference to it.
    const auto limit = static_cast<Py_ssize_t>(f->spec->memo_size);
    while (PyDict_GET_SIZE(cache.ptr()) > limit) {
        Py_ssize_t pos = 0;
        PyObject *oldest = nullptr, *value = nullptr;
        if (!PyDict_Next(cache.ptr(), &pos, &oldest, &value)) break;
        auto held = py::reinterpret_borrow<py::object>(oldest);
        if (PyDict_DelItem(cache.ptr(), held.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
        }
    }
    return result.release().ptr();
}

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FnObject *>(self);
    if (f->spec->memo_size) return memo_call(f, args, nargsf, kwnames);
    return bind_and_call(f, args, nargsf, kwnames);
}

// dict and signature are the members visited and cleared; the type is visited because each
// instance of a heap type owns a reference to it.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FnObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = reinterpret_cast<FnObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    return 0;
}

// Untracks first so the collector never sees a half-freed object; the type's reference, taken at
// allocation, is dropped last, after tp_free.
void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FnObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    if (f->param_names) {
        for (PyObject *n : *f->param_names) Py_DECREF(n);
        delete f->param_names;
    }
    delete f->spec;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Looked up on an instance it returns a bound method; looked up on the class (obj null) or with
// obj None it returns the function itself.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    return PyUnicode_FromFormat("<native function %U>", reinterpret_cast<FnObject *>(self)->qualname);
}

// With no explicit annotation, an exact type becomes the annotation: int, or typing.Optional[int]
// when None is allowed. A Python error is restored and null returned, so the getter reports it.
PyObject *build_signature(FnObject *f) {
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::object empty = P.attr("empty");
        py::list plist;
        for (const auto &p : f->spec->params) {
            const char *kind = "POSITIONAL_OR_KEYWORD";
            switch (p.kind) {
                case Kind::PositionalOnly: kind = "POSITIONAL_ONLY"; break;
                case Kind::PositionalOrKeyword: break;
                case Kind::VarPositional: kind = "VAR_POSITIONAL"; break;
                case Kind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
                case Kind::VarKeyword: kind = "VAR_KEYWORD"; break;
            }
            py::object annotation = p.annotation ? p.annotation : empty;
            if (!p.annotation && p.exact) {
                py::handle t(reinterpret_cast<PyObject *>(p.exact));
                annotation = p.optional ? py::module_::import("typing").attr("Optional")[t]
                                        : py::reinterpret_borrow<py::object>(t);
            }
            plist.append(P(p.name, P.attr(kind), py::arg("default") = p.default_value ? p.default_value : empty,
                           py::arg("annotation") = annotation));
        }
        py::object ret = f->spec->return_annotation ? f->spec->return_annotation
                                                   : inspect.attr("Signature").attr("empty");
        return inspect.attr("Signature")(plist, py::arg("return_annotation") = ret).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

PyObject *fn_get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FnObject *>(self);
    // A failed build leaves signature null, so the next access tries again and Py_XNewRef returns
    // null with the error set.
    if (!f->signature) f->signature = build_signature(f);
    return Py_XNewRef(f->signature);
}

template <size_t Offset> PyObject *get_field(PyObject *self, void *) {
    return Py_NewRef(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset));
}
// Deletion arrives as a null value and is refused; Py_SETREF stores the new reference before
// dropping the old one.
template <size_t Offset> int set_field(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    PyObject **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

// A string from __reduce__ makes pickle store the object as a global, found again by name in the
// module that __module__ gives.
PyObject *fn_reduce(PyObject *self, PyObject *) {
    // Pickled by reference: module and qualified name.
    return Py_NewRef(reinterpret_cast<FnObject *>(self)->qualname);
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", get_field<offsetof(FnObject, name)>, set_field<offsetof(FnObject, name)>, nullptr, nullptr},
    {"__qualname__", get_field<offsetof(FnObject, qualname)>, set_field<offsetof(FnObject, qualname)>, nullptr,
     nullptr},
    {"__module__", get_field<offsetof(FnObject, module)>, set_field<offsetof(FnObject, module)>, nullptr, nullptr},
    {"__doc__", get_field<offsetof(FnObject, doc)>, set_field<offsetof(FnObject, doc)>, nullptr, nullptr},
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FnObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FnObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FnObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so calls made with a tuple and dict also reach
// fn_vectorcall through the stored pointer.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(fn_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(fn_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(fn_repr)},
    {Py_tp_methods, fn_methods},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call a method looked up on an instance without making a
// bound method; DISALLOW_INSTANTIATION means instances come only from make_function.
PyType_Spec fn_spec = {
    "vantorel3.native_function",
    sizeof(FnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fn_slots,
};

// Every module links its own copy of the bridge, but all of them share one
// function type, kept in the interpreter's state dictionary: a native
// function is then one kind of object wherever it was made (pydantic's
// `keep_untouched`, isinstance tests).  The key carries the layout, so that
// modules built from an incompatible bridge never share a type.
PyTypeObject *fn_type() {
    // The static pointer caches the type per copy of the bridge. The key adds the sizes of
    // FnObject, FunctionSpec and Param, so copies with another layout get a type of their own. The
    // capsule has no destructor and the creating copy never drops its reference, so the type
    // outlives every module using it.
    static PyTypeObject *type = nullptr;
    if (type) return type;
    static const std::string key = "vantorel3.bridge.native_function/" + std::to_string(sizeof(FnObject)) + "/" +
                                   std::to_string(sizeof(FunctionSpec)) + "/" + std::to_string(sizeof(Param));
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw std::runtime_error("no interpreter state dictionary");
    PyObject *capsule = PyDict_GetItemString(state, key.c_str());
    if (capsule) {
        auto *shared = static_cast<PyTypeObject *>(PyCapsule_GetPointer(capsule, key.c_str()));
        if (!shared) throw py::error_already_set();
        Py_INCREF(shared);
        type = shared;
        return type;
    }
    auto *created = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&fn_spec));
    if (!created) throw py::error_already_set();
    capsule = PyCapsule_New(created, key.c_str(), nullptr);
    if (!capsule || PyDict_SetItemString(state, key.c_str(), capsule) < 0) {
        Py_XDECREF(capsule);
        Py_DECREF(created);
        throw py::error_already_set();
    }
    Py_DECREF(capsule);
    type = created;
    return type;
}

}  // namespace

// Every field is set before the holder takes ownership, so a throw at any later step reaches
// fn_dealloc with valid nulls. The spec is moved to the heap last, and the object is tracked by
// the collector only once fully built.
py::object make_function(FunctionSpec spec) {
    PyTypeObject *tp = fn_type();
    auto *f = PyObject_GC_New(FnObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->spec = nullptr;
    f->name = f->qualname = f->module = f->doc = nullptr;
    f->signature = f->dict = f->weakrefs = nullptr;
    f->param_names = nullptr;
    f->n_positional = f->n_pos_defaults = 0;
    f->varargs_index = f->varkw_index = -1;
    // Own the object from here, so a failure below releases it.
    auto holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));

    f->param_names = new std::vector<PyObject *>();
    Kind previous = Kind::PositionalOnly;
    bool seen_default = false;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        const Param &p = spec.params[i];
        // Kinds must follow the enum order, positional-only through **kwargs, so a parameter of an
        // earlier kind after a later one is refused.
        if (p.kind < previous) throw std::logic_error("parameters out of order in " + spec.qualname);
        previous = p.kind;
        if (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword) {
            ++f->n_positional;
            // Among positional parameters a required one after a defaulted one is refused, as in
            // Python; n_pos_defaults feeds the too-many-arguments message.
            if (p.default_value) {
                seen_default = true;
                ++f->n_pos_defaults;
            } else if (seen_default) {
                throw std::logic_error("non-default parameter follows default parameter in " + spec.qualname);
            }
        }
        if (p.kind == Kind::VarPositional) f->varargs_index = (Py_ssize_t)i;
        if (p.kind == Kind::VarKeyword) f->varkw_index = (Py_ssize_t)i;
        PyObject *n = PyUnicode_InternFromString(p.name.c_str());
        if (!n) throw py::error_already_set();
        f->param_names->push_back(n);
    }
    f->name = PyUnicode_FromString(spec.name.c_str());
    f->qualname = PyUnicode_FromString((spec.qualname.empty() ? spec.name : spec.qualname).c_str());
    f->module = PyUnicode_FromString(spec.module.c_str());
    f->doc = spec.doc.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(spec.doc.c_str());
    if (!f->name || !f->qualname || !f->module || !f->doc) throw py::error_already_set();
    f->spec = new FunctionSpec(std::move(spec));
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return holder;
}

// Compares type identity with the shared type, so a native function from any module built on the
// same layout matches.
bool is_native_function(py::handle obj) { return Py_TYPE(obj.ptr()) == fn_type(); }

py::object native_function_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(fn_type()));
}

}  // namespace vantorel::bridge
