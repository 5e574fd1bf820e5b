/*
 * Support code shared by the stage layers: it wires meta kinds to the layers built for them, gives
 * layer collections a name-keyed mapping interface, runs the output heads, and makes seeded draws.
 * A collection class gets its layers from `from_profileset`, stores them by name through
 * `define_mapping`, and reads them back through `layers_of`. A head builds a Dense layer in
 * `init_head`; `call_probability_head` runs it, taking an eager shortcut when it can. A drawing
 * layer keeps its own seed from `init_drawing`. At call time, `stream_seed` turns an integer call
 * seed into a per-layer stateless pair that `draw_classes` uses.
 */
#include "vantorel3/layer/_shared/stage_support.hpp"

#include <cstdint>

namespace vantorel3::layer::stage {

// TensorFlow is imported at the first call; the static keeps that one import for every later call.
py::handle tf() {
    static br::Lazy module("tensorflow");
    return module.get();
}

void abstract_classmethod(br::ClassBuilder &b, const char *name, std::vector<br::Param> params, const char *doc) {
    // The body only raises NotImplementedError, so a subclass must override the method before it
    // can be called.
    py::object fn = b.function(
        name, std::move(params), [](const br::Args &) -> py::object { br::raise_not_implemented(); }, doc);
    // The flag is set on the function before it is wrapped; the classmethod wrapper reports its
    // function's flag, so the class sees the method as abstract.
    fn.attr("__isabstractmethod__") = true;
    // PyClassMethod_New returns a new reference, which the steal takes over.
    b.attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
}

py::str layer_name(py::handle feature, const char *suffix) {
    // The feature's graph-safe name followed directly by the suffix, e.g. a suffix of
    // "_OutputLayer" in `init_head`.
    return py::str(py::str(encoding::graph_name(feature)) + py::str(suffix));
}

// Reads the attribute from `module` and also publishes it on `m` under the same name, so the
// extension module re-exports it.
py::object import_as(py::module_ &m, py::handle module, const char *name) {
    py::object value = module.attr(name);
    m.attr(name) = value;
    return value;
}

// -------------------------------------------------------------- factories

MetaKinds import_meta_kinds(py::module_ &m) {
    // Aggregate initialisation is positional, so these imports must stay in the order of the
    // members of MetaKinds.
    return MetaKinds{
        import_as(m, py::module_::import("vantorel3.meta.metas.flagprofile"), "BooleanMeta"),
        import_as(m, py::module_::import("vantorel3.meta.metas.labelprofile"), "CategoricalMeta"),
        import_as(m, py::module_::import("vantorel3.meta.metas.calendarprofile"), "DatetimeMeta"),
        import_as(m, py::module_::import("vantorel3.meta.metas.numericprofile"), "AffineMeta"),
        import_as(m, py::module_::import("vantorel3.meta.metas.gapprofile"), "MissingValueMeta"),
        import_as(m, py::module_::import("vantorel3.meta.metas.fixedprofile"), "ConstantMeta"),
        import_as(m, py::module_::import("vantorel3.meta.meta"), "Meta"),
    };
}

py::list layers_by_kind(const MetaKinds &kinds, py::handle meta, py::handle categorical, py::handle numeric,
                        py::handle indicator) {
    py::list layers;
    // The tests run in this order and the first match wins, so a class that is a subclass of
    // several kinds gets the earlier branch. The result holds at most one layer; a ConstantMeta
    // gets none.
    if (py::isinstance(meta, kinds.BooleanMeta) || py::isinstance(meta, kinds.CategoricalMeta)) {
        layers.append(categorical.attr("from_meta")(meta));
    } else if (py::isinstance(meta, kinds.DatetimeMeta)) {
        // A datetime feature is modelled numerically through its unix-time meta, not through
        // itself.
        layers.append(numeric.attr("from_meta")(meta.attr("unix_meta")));
    } else if (py::isinstance(meta, kinds.AffineMeta)) {
        layers.append(numeric.attr("from_meta")(meta));
    } else if (py::isinstance(meta, kinds.MissingValueMeta)) {
        layers.append(indicator.attr("from_meta")(meta));
    } else if (!py::isinstance(meta, kinds.ConstantMeta)) {
        // Any meta outside the known kinds raises NotImplementedError instead of being skipped
        // silently.
        PyErr_SetString(PyExc_NotImplementedError, ("Unrecognized meta type " + br::str(meta)).c_str());
        throw py::error_already_set();
    }
    return layers;
}

// ------------------------------------------------------------ collections

py::dict layers_of(py::handle collection, const Family &family) {
    // This borrows the stored attribute without checking its type; it is the dict that `__init__`
    // stored.
    return py::reinterpret_borrow<py::dict>(collection.attr(family.field));
}

py::dict attr_by_name(py::handle collection, const Family &family, const char *name) {
    py::dict out;
    // The keys are the same feature names as in the collection, in the same order.
    for (auto item : layers_of(collection, family)) out[item.first] = item.second.attr(name);
    return out;
}

py::tuple collection_bases(py::handle layer) {
    py::object typing = py::module_::import("typing");
    py::object str = py::module_::import("builtins").attr("str");
    // The class becomes a typing Mapping from str to `layer`, so its mixin methods (keys, items,
    // get, `in`) work through the three methods `define_mapping` adds.
    return py::make_tuple(typing.attr("Mapping")[py::make_tuple(str, layer)]);
}

void define_mapping(br::ClassBuilder &b, const Family &family) {
    // The argument must be a list; each layer is keyed by its `family.name_attr`.
    b.method(
        "__init__", {"self", br::arg(family.argument).is(&PyList_Type)},
        [family](const br::Args &a) -> py::object {
            py::handle self = a[0], layers = a[1];
            py::dict keyed;
            for (py::handle layer : layers) {
                py::object name = layer.attr(family.name_attr);
                // A repeated name raises ValueError; it is not allowed to overwrite the earlier
                // layer.
                if (keyed.contains(name))
                    br::raise_value_error(std::string("Two ") + family.kind + " layers share the name " +
                                          br::repr(name) + "; every feature needs a name of its own.");
                keyed[name] = layer;
            }
            self.attr(family.field) = keyed;
            return py::none();
        });
    b.method("__getitem__", {"self", br::arg("key").is(&PyUnicode_Type)}, [family](const br::Args &a) -> py::object {
        py::handle self = a[0], key = a[1];
        py::dict layers = layers_of(self, family);
        // The call returns a borrowed reference or null. Null with an error set means hashing or
        // comparing the key failed; that error is re-raised, and a plain miss becomes KeyError.
        PyObject *layer = PyDict_GetItemWithError(layers.ptr(), key.ptr());
        if (!layer) {
            if (PyErr_Occurred()) throw py::error_already_set();
            br::raise_key_error(py::reinterpret_borrow<py::object>(key));
        }
        return py::reinterpret_borrow<py::object>(layer);
    });
    b.method("__iter__", {"self"}, [family](const br::Args &a) -> py::object {
        // Iteration yields the dict's keys, the feature names, as a Mapping requires.
        return py::reinterpret_steal<py::object>(PyObject_GetIter(layers_of(a[0], family).ptr()));
    });
    b.method("__len__", {"self"},
             [family](const br::Args &a) -> py::object { return py::int_(py::len(layers_of(a[0], family))); });
}

void define_from_profileset(br::ClassBuilder &b, const Family &family, py::object make_layers, const char *doc) {
    b.classmethod(
        "from_profileset", {"cls", "profileset"},
        [family, make_layers](const br::Args &a) -> py::object {
            py::handle cls = a[0], profileset = a[1];
            py::list layers;
            auto extend = [&](py::handle meta) {
                // Each meta's layer list from `make_layers` is appended in place.
                for (py::handle layer : make_layers(meta)) layers.append(layer);
            };
            for (py::handle meta : profileset.attr("metas")) {
                extend(meta);
                py::object gap = meta.attr("gapprofile");
                // A feature's gap profile is handled right after the feature itself, so its
                // indicator layer follows the feature's own layer.
                if (!gap.is_none()) extend(gap);
            }
            py::dict kwargs;
            kwargs[family.argument] = layers;
            // The list is passed under the family's argument name, which meets the list-only check
            // in `__init__`.
            return cls(**kwargs);
        },
        doc);
}

// ------------------------------------------------------------------ heads

void init_head(py::handle cls, py::handle self, py::handle output_name, py::handle missing_value_col,
               py::handle kwargs, py::handle Dense, py::handle nodes, const char *activation,
               py::handle frequencies) {
    br::super_attr(cls, self, "__init__")(py::arg("output_name") = output_name,
                                          py::arg("missing_value_col") = missing_value_col,
                                          **py::reinterpret_borrow<py::dict>(kwargs));
    // A null handle means no frequencies were given. None is a real object, so it is stored like
    // any other value.
    if (frequencies) set_untracked(self, "frequencies", frequencies);
    // With this activation the Dense layer's own output is the head's result. The fallback path of
    // `call_probability_head` depends on this.
    self.attr("exitstage") = Dense(nodes, py::arg("name") = layer_name(output_name, "_OutputLayer"),
                                   py::arg("activation") = activation);
}

py::object call_head(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];
    // Extra arguments, including `training`, are not passed to the dense layer.
    return self.attr("exitstage")(inputs);
}

namespace {

// Whether the dense layer can be run by its operations on `inputs`: built, and
// given what its call turns into one matrix product (a plain tensor of rank 2
// whose width is the kernel's).
bool runs_plainly(py::handle dense, py::handle inputs) {
    py::handle t = tf();
    if (!br::truthy(dense.attr("built")) || !py::isinstance(inputs, t.attr("Tensor"))) return false;
    py::object shape = inputs.attr("shape");
    py::object rank = shape.attr("rank");
    if (rank.is_none() || rank.cast<long>() != 2) return false;
    py::object width = shape[py::int_(-1)];
    return !width.is_none() && width.equal(dense.attr("kernel").attr("shape")[py::int_(0)]);
}

}  // namespace

py::object call_probability_head(const br::Args &a, Squash squash) {
    // The call arguments arrive as self, inputs, varargs and kwargs, so the keyword dict is at
    // index 3.
    py::handle self = a[0], inputs = a[1], kwargs = a[3];
    py::handle t = tf();
    py::object dense = self.attr("exitstage");
    py::object training = py::reinterpret_borrow<py::dict>(kwargs).attr("get")("training");
    // The shortcut is used only when eager, not training and on plain rank-2 input. Everywhere
    // else the layer's own call runs, and it applies the activation set in `init_head`; `squash`
    // must match that activation or the two paths give different results.
    if (!br::truthy(t.attr("executing_eagerly")()) || br::truthy(training) || !runs_plainly(dense, inputs))
        return dense(inputs);
    // The dense layer's own call on such inputs, step by step.
    py::object x = py::reinterpret_borrow<py::object>(inputs);
    py::object dtype = t.attr("as_dtype")(dense.attr("compute_dtype"));
    // The cast happens only when the base dtypes differ, e.g. float64 input to a float32 layer.
    if (!x.attr("dtype").attr("base_dtype").equal(dtype.attr("base_dtype")))
        x = t.attr("cast")(x, py::arg("dtype") = dtype);
    py::object out = t.attr("matmul")(py::arg("a") = x, py::arg("b") = dense.attr("kernel"));
    if (br::truthy(dense.attr("use_bias"))) out = t.attr("nn").attr("bias_add")(out, dense.attr("bias"));
    // The squash replaces the Dense activation, which this path skips.
    return squash == Squash::softmax ? t.attr("nn").attr("softmax")(out, py::arg("axis") = -1)
                                     : t.attr("sigmoid")(out);
}

py::object indicator_name(py::handle meta) {
    py::object gap = meta.attr("gapprofile");
    // Gives None when the feature has no gap profile.
    return gap.is_none() ? py::object(py::none()) : py::object(gap.attr("name"));
}

py::list indicator_shares(py::handle meta, py::handle one) {
    py::object p = meta.attr("proportion_missing");
    py::list shares;
    shares.append(one - p);
    // The result is [1 - p, f1·p, f2·p, ...]. For example, p = 0.2 with frequencies [0.5, 0.5]
    // gives [0.8, 0.1, 0.1], which sums to one whenever the frequencies do.
    for (py::handle f : meta.attr("frequencies")) shares.append(f * p);
    return shares;
}

// With this reduction a loss returns one value per row and does not average them.
py::object per_row() { return tf().attr("keras").attr("losses").attr("Reduction").attr("NONE"); }

// ------------------------------------------------------------------ draws

namespace {

// These are the standard 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Passing the running hash `h` in lets several pieces be hashed as one continuous stream.
std::uint64_t fnv1a(const char *data, std::size_t n, std::uint64_t h) {
    for (std::size_t i = 0; i < n; ++i) {
        // Going through unsigned char keeps the result independent of whether plain char is
        // signed.
        h ^= static_cast<unsigned char>(data[i]);
        h *= kFnvPrime;
    }
    return h;
}

// The finaliser of splitmix64: a bijective mix of all 64 bits.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

// The layer's own seed is an optional list that defaults to None.
br::Param own_seed_param() { return br::arg("seed").is_optional(&PyList_Type).def_none(); }

std::vector<br::Param> draw_call_params() {
    // The arguments are self, inputs, *args, a keyword-only seed that is an int or None, and
    // **kwargs.
    return {"self", "inputs", br::varargs(), br::arg("seed").kw_only().is_optional(&PyLong_Type).def_none(),
            br::varkw()};
}

void init_drawing(py::handle cls, py::handle self, py::handle seed, const py::dict &named, py::handle kwargs) {
    // The seed is set before the base init runs, and past tracking, so a list seed stays the very
    // list that was given.
    set_untracked(self, "seed", seed);
    py::dict all;
    // `named` goes in first and `kwargs` second, so a key present in both takes its value from
    // `kwargs`.
    if (PyDict_Update(all.ptr(), named.ptr()) < 0 || PyDict_Update(all.ptr(), kwargs.ptr()) < 0)
        throw py::error_already_set();
    br::super_attr(cls, self, "__init__")(**all);
}

void define_seeded_init(br::ClassBuilder &b) {
    // The method reaches its class through this shared cell at call time, for the super lookup in
    // `init_drawing`.
    std::shared_ptr<py::object> cls = b.cls_cell();
    b.method("__init__", {"self", br::arg("sampling_name").is(&PyUnicode_Type), own_seed_param(), br::varkw()},
             [cls](const br::Args &a) -> py::object {
                 py::handle self = a[0], sampling_name = a[1], seed = a[2], kwargs = a[3];
                 init_drawing(*cls, self, seed, py::dict(py::arg("sampling_name") = sampling_name), kwargs);
                 return py::none();
             });
}

py::object seeded_from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], seed = a[2];
    // The meta's name becomes the sampling name, which `stream_seed` later hashes into the
    // per-call seed.
    return cls(py::arg("sampling_name") = meta.attr("name"), py::arg("seed") = seed);
}

std::pair<long long, long long> derive_seed(py::handle seed, const std::string &name) {
    // The whole integer takes part, however large: its two's-complement bytes.
    const long long bits = seed.attr("bit_length")().cast<long long>();
    // bit_length/8 + 1 bytes always fit the signed value. For example, 0 gives one byte 00, 255
    // gives two bytes ff 00, and -1 gives one byte ff.
    py::bytes raw = seed.attr("to_bytes")(bits / 8 + 1, "little", py::arg("signed") = true);
    char *data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &length) < 0) throw py::error_already_set();
    std::uint64_t h = fnv1a(data, static_cast<std::size_t>(length), kFnvOffset);
    // A zero byte is hashed between the seed bytes and the name.
    h = fnv1a("\0", 1, h);
    h = fnv1a(name.data(), name.size(), h);
    const std::uint64_t first = mix(h);
    // The second word comes from the first, xored with a fixed constant and mixed again. Both
    // words depend only on the seed and the name, so layers with different sampling names get
    // different pairs from the same call seed.
    const std::uint64_t second = mix(first ^ 0x6a09e667f3bcc909ULL);
    // Both words are reinterpreted as signed so they fit an int64 tensor.
    return {static_cast<long long>(first), static_cast<long long>(second)};
}

py::object stream_seed(py::handle layer, py::handle call_seed) {
    // Without a call seed, the layer's own seed, possibly None, is returned unchanged.
    if (call_seed.is_none()) return layer.attr("seed");
    br::check_exact(call_seed, &PyLong_Type, "seed");
    auto [first, second] = derive_seed(call_seed, py::str(layer.attr("sampling_name")).cast<std::string>());
    // The result is a shape-[2] int64 tensor, the form the stateless random ops take as a seed.
    return tf().attr("constant")(py::make_tuple(first, second), py::arg("dtype") = tf().attr("int64"));
}

py::object draw_classes(py::handle probabilities, py::handle dtype, py::handle seed) {
    py::handle t = tf();
    py::object random = t.attr("random");
    // A zero probability becomes a logit of minus infinity, so that class cannot be drawn.
    py::object logits = t.attr("math").attr("log")(probabilities);
    py::object drawn;
    if (seed.is_none()) {
        // One sample per row, so `drawn` has shape [batch, 1].
        drawn = random.attr("categorical")(logits, 1, py::arg("dtype") = dtype);
    } else {
        drawn = random.attr("stateless_categorical")(logits, 1, py::arg("seed") = seed, py::arg("dtype") = dtype);
    }
    // A row without a drawable class (every logit minus infinity) comes back
    // as the index one past the last class; such rows draw uniformly instead.
    py::object classes = t.attr("cast")(t.attr("shape")(logits)[py::int_(1)], dtype);
    py::object outside = t.attr("greater_equal")(drawn, classes);
    py::object seed_object = py::reinterpret_borrow<py::object>(seed);
    py::cpp_function redraw([t, random, drawn, classes, outside, seed_object, dtype = py::reinterpret_borrow<py::object>(dtype)]() {
        py::object shape = t.attr("shape")(drawn);
        py::object uniform;
        if (seed_object.is_none()) {
            uniform = random.attr("uniform")(shape, py::arg("minval") = py::int_(0), py::arg("maxval") = classes,
                                             py::arg("dtype") = dtype);
        } else {
            // Folding in 1 gives the redraw a seed different from the one used for the categorical
            // draw, while keeping it deterministic for a given seed.
            py::object other = random.attr("experimental").attr("stateless_fold_in")(seed_object, 1);
            uniform = random.attr("stateless_uniform")(shape, py::arg("seed") = other, py::arg("minval") = py::int_(0),
                                                       py::arg("maxval") = classes, py::arg("dtype") = dtype);
        }
        // Only rows that are out of range take the uniform value; every other row keeps its
        // categorical draw.
        return t.attr("where")(outside, uniform, drawn);
    });
    py::cpp_function keep([drawn]() { return drawn; });
    // The uniform redraw is built only when at least one row is out of range; otherwise `drawn` is
    // returned as is.
    return t.attr("cond")(t.attr("reduce_any")(outside), redraw, keep);
}

}  // namespace vantorel3::layer::stage
