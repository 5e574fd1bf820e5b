// What the per-feature layers of the deep table model share: untracked
// attributes on Keras layers, the read-only collections that key layers by
// feature name, and the seeds and class draws of the sampling layers.
#pragma once

#include <vantorel/bridge.hpp>

#include "vantorel3/layer/_shared/engine_blocks.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vantorel3::layer::stage {

namespace py = pybind11;
namespace br = vantorel::bridge;

// ---------------------------------------------------------------- classes

// Stores a value past a Keras layer's attribute tracking (the engine's helper).
using vantorel3::layer::engine::set_untracked;

// An abstract class method: raises a not-implemented error without a message.
void abstract_classmethod(br::ClassBuilder &b, const char *name, std::vector<br::Param> params, const char *doc);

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

// ------------------------------------------------------------------ draws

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
