// What the transformer modules share: TensorFlow's operations, resolved once
// per process, and the small pieces of plumbing every transformer repeats
// (plain attributes on a Keras layer, the config tag check, the rebuild of
// sub-transformers, dictionary merges).
#pragma once

#include <vantorel/bridge.hpp>

#include <string>

namespace encoding {

namespace br = vantorel::bridge;
namespace py = pybind11;

// TensorFlow and TensorFlow Probability entry points, kept for the life of
// the process.
struct Tf {
    py::object tf, np;
    // dtypes
    py::object int32, int64, float32, float64, string, boolean;
    // operations
    py::object as_dtype, cast, constant, convert_to_tensor, shape, fill, repeat, range, reverse, where, greater,
        less_equal, greater_equal, equal, minimum, maximum, clip_by_value, round, searchsorted, gather, one_hot,
        floordiv, floormod, bitcast, tensor_scatter_nd_update, expand_dims, reshape, stack, unstack, init_scope;
    py::object LowerBound;  // the raw op behind searchsorted(side="left")
    py::object StaticHashTable, KeyValueTensorInitializer;
    // TensorFlow Probability distributions
    py::object Normal, Uniform;
    // NumPy
    py::object np_squeeze, np_array, np_linspace, np_unique;
    // What every transformer module takes from the package's vocabulary
    py::object fieldkind_to_tf_type_map, assert_dict_is_config_for_class;
};

// Imports TensorFlow, TensorFlow Probability, NumPy and the package's
// vocabulary on first use (every transformer module calls it when it loads).
const Tf &tf();

// Sets an attribute of a layer as a plain instance attribute.  Keras wraps
// lists, tuples and dicts assigned to a layer in tracking containers and
// records sub-layers and resources for checkpoints; a transformer's fields
// are configuration that must stay exactly what was passed.
void set_plain(py::handle self, const char *name, py::handle value);

// The layer's dtype as a TensorFlow DType (Keras reports its name).
py::object layer_dtype(py::handle self);

// A new list of the items of any iterable (pybind11's list conversion hands
// back a list itself rather than a copy).
py::list new_list(py::handle items);

// A new one-element list holding the transformer's column name.
py::list own_column(py::handle self);

// The config tag check of the utilities (an assertion, skipped under -O).
void check_config_tag(py::handle d, py::handle cls);

// The sub-transformers of a config, rebuilt in the direction given.
py::object rebuild_sub_transformers(py::handle cls, py::handle d, py::handle inverse);

// The tensor dtype of a meta's observed column type.
py::object tensor_dtype_of(py::handle meta);

// `x` as the integer dtype `target`, saturating: a floating value beyond the
// target's range becomes its minimum or maximum instead of wrapping (a plain
// cast of the float 2^63 to int64 gives -2^63).  Any other `x` is cast as it
// is.
py::object saturating_cast(py::handle x, py::handle target);

// A column's name as a part of the name of a layer, a scope or a graph node.
// A Keras layer's name becomes a TensorFlow name scope and the prefix of the
// graph nodes built inside it, which take only a few characters, while a
// column may be named anything; the column keys themselves stay as they are.
// A name that is already such a part (a letter, digit or "." first, then
// letters, digits and "_", ".", "-", "/", and ">" before a letter, digit or
// ".", without "..") stays as it is.  Any other is spelt with letters, digits,
// "_" and "-", every other character (and a leading "_" or "-") written as
// ".." followed by its code point in hexadecimal and ".": "DOMAIN\user" is
// "DOMAIN..5c.user".  The same name always gives the same part, and
// different names different parts (only a changed name holds "..").  What is
// not text is returned as it is.
py::object graph_name(py::handle name);

// Stores every entry of `update` into `into`, in `update`'s order.
void merge_into(py::handle into, py::handle update);

// tf.init_scope(), entered for the life of the object: ops built inside go
// to the outermost eager context even while a function is being traced.
class EagerScope {
  public:
    EagerScope();
    ~EagerScope();
    EagerScope(const EagerScope &) = delete;
    EagerScope &operator=(const EagerScope &) = delete;

  private:
    py::object cm_;
};

}  // namespace encoding
