// What the per-feature layers of the deep table model share: untracked
// attributes on Keras layers, the read-only collections that key layers by
// feature name, and the seeds and class draws of the sampling layers.
#pragma once

#include <vantorel/bridge.hpp>

#include "vantorel3/layer/_shared/engine_blocks.hpp"
#include "vantorel3/transformer/_shared/encoding.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vantorel3::layer::stage {

namespace py = pybind11;
namespace br = vantorel::bridge;

// ---------------------------------------------------------------- classes

// Stores a value past a Keras layer's attribute tracking (the engine's helper).
using vantorel3::layer::engine::set_untracked;

// A Keras layer's config with some of its attributes added (the engine's helper).
using vantorel3::layer::engine::config_with;

// A layer's name made of its feature's name and `suffix`, with the feature's
// name as a valid part of a scope or graph node name (the transformers'
// helper): "age" gives "age_InputLayer" for "_InputLayer".
py::str layer_name(py::handle feature, const char *suffix);

// An abstract class method: raises a not-implemented error without a message.
void abstract_classmethod(br::ClassBuilder &b, const char *name, std::vector<br::Param> params, const char *doc);

// The attribute `name` of an imported `module`, also set on the module `m`
// under that name.
py::object import_as(py::module_ &m, py::handle module, const char *name);

// -------------------------------------------------------------- factories

// The meta classes a factory tells the kinds of column apart by.
struct MetaKinds {
    py::object BooleanMeta, CategoricalMeta, DatetimeMeta, AffineMeta, MissingValueMeta, ConstantMeta, Meta;
};

// Imports the meta classes, each from the module that defines it, and sets
// each on `m` under its own name.
MetaKinds import_meta_kinds(py::module_ &m);

// A new list of zero or one layers for one meta, by its kind, each made by the
// class's `from_meta`: `categorical` for a boolean or categorical meta,
// `numeric` for a numeric meta and for a datetime meta's timestamp,
// `indicator` for a missing-value meta, none for a constant meta.  Any other
// meta is refused with a not-implemented error naming it.
py::list layers_by_kind(const MetaKinds &kinds, py::handle meta, py::handle categorical, py::handle numeric,
                        py::handle indicator);

// ------------------------------------------------------------ collections

// One family of layers keyed by feature name.
struct Family {
    const char *field;      // the dictionary attribute, e.g. "_entrystages"
    const char *argument;   // the constructor's argument, e.g. "entrystages"
    const char *name_attr;  // the layer's feature name, e.g. "input_name"
    const char *kind;       // "input", "output" or "sampling", for messages
};

// Defines, in this order, the constructor (an exact list of layers, keyed by
// their feature name; two layers of one name are refused with a value error
// naming it), `__getitem__` (an exact string key), `__iter__` and `__len__`.
void define_mapping(br::ClassBuilder &b, const Family &family);

// Defines the class method `from_profileset`: for each meta of the meta
// collection in order, the layers that `make_layers(meta)` returns, then,
// when the meta has a missing-value meta, those of that meta.
void define_from_profileset(br::ClassBuilder &b, const Family &family, py::object make_layers, const char *doc);

// The collection's dictionary from feature name to layer.
py::dict layers_of(py::handle collection, const Family &family);

// A new dictionary from feature name to the attribute `name` of that
// feature's layer, in collection order.
py::dict attr_by_name(py::handle collection, const Family &family, const char *name);

// The bases of a collection of `layer` classes: (typing.Mapping[str, layer],).
py::tuple collection_bases(py::handle layer);

// ------------------------------------------------------------------ heads

// An output head's constructor: the constructor of the base of `cls` with the
// feature's name, its indicator's name and the further keywords `kwargs`;
// then, when given, `frequencies` stored as the very object, past the
// tracking; then `exitstage`, a `Dense` layer of `nodes` units and
// `activation` named after the feature followed by "_OutputLayer".
void init_head(py::handle cls, py::handle self, py::handle output_name, py::handle missing_value_col,
               py::handle kwargs, py::handle Dense, py::handle nodes, const char *activation,
               py::handle frequencies = py::handle());

// An output head's call: its `exitstage` on the inputs; further arguments are
// ignored.
py::object call_head(const br::Args &a);

// The closing activation of a probability head's dense layer.
enum class Squash { softmax, sigmoid };

// The call of a head whose `exitstage` closes with `squash`: the same values
// as `call_head`.  The framework's softmax and sigmoid keep their logits on
// the result as an attribute, for the cross-entropy to read, and an eager
// tensor never releases its attributes: each eager call would keep its
// logits alive for good.  So in eager inference (sampling) with the dense
// layer built, on a plain tensor of rank 2 of the layer's width, the head
// runs the layer's own operations (its matrix product, its bias, `squash`)
// without that attribute; in a graph, in training (whose loss reads the
// logits) and in any other case it calls the dense layer.  Further arguments
// are ignored, but for the keyword `training`.
py::object call_probability_head(const br::Args &a, Squash squash);

// The name of a meta's missing-value indicator feature, or None without one.
py::object indicator_name(py::handle meta);

// The class shares of a missing-value indicator's codes: `one` minus the
// proportion missing for code 0 (the value is present), then each missing
// code's frequency times that proportion.
py::list indicator_shares(py::handle meta, py::handle one);

// The framework's loss reduction NONE: one loss value per row.
py::object per_row();

// ------------------------------------------------------------------ draws

// A drawing layer's own seed argument: None, or the list of the two integers
// of a stateless draw (an exact list).
br::Param own_seed_param();

// The parameters of a drawing layer's call: the inputs, further positional
// arguments, a keyword-only per-call seed (None or an exact int) and further
// keywords.
std::vector<br::Param> draw_call_params();

// A drawing layer's constructor: its `seed` stored as given, past the
// tracking, then the constructor of the base of `cls` with the keywords
// `named` followed by the further keywords `kwargs`.
void init_drawing(py::handle cls, py::handle self, py::handle seed, const py::dict &named, py::handle kwargs);

// Defines the `__init__(self, sampling_name, seed=None, **kwargs)` of a
// drawing layer that needs nothing else: an exact str name, the layer's own
// seed, and the further keywords for the base's constructor.
void define_seeded_init(br::ClassBuilder &b);

// The class method `from_meta(cls, meta, seed)` of a drawing layer that needs
// nothing else: the layer named after the meta, with that seed.
py::object seeded_from_meta(const br::Args &a);

// The seed of one sampling layer's draw: for a per-call seed (None or an
// exact integer, named "seed" in errors) a stateless stream derived from that
// seed and the layer's `sampling_name`; without one the layer's own `seed`
// (None, or the list it was built with).  None means the global state.
py::object stream_seed(py::handle layer, py::handle call_seed);

// The two 64-bit words of the stream derived from an integer seed (of any
// size) and a feature name.
std::pair<long long, long long> derive_seed(py::handle seed, const std::string &name);

// One class index per row, shape [rows, 1] in `dtype`, drawn from a matrix of
// probabilities: from the global random state when `seed` is None, otherwise
// statelessly from `seed`.  A class of probability 0 is never drawn, and a
// row whose probabilities are all 0 draws uniformly among all its classes.
py::object draw_classes(py::handle probabilities, py::handle dtype, py::handle seed);

// tensorflow, imported once.
py::handle tf();

}  // namespace vantorel3::layer::stage
