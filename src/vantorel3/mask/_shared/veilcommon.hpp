// What the mask modules share: the default alphabet and the alphabet and
// pattern checks, the refusal of a setting, the masks' output types, and the
// column plumbing of the native column kernels (object arrays in, object
// arrays out, missing cells copied through).
#pragma once

#include <vantorel/bridge.hpp>

#include <vantorel/arrays.hpp>

#include <functional>
#include <string>

namespace vantorel::mask {

namespace br = vantorel::bridge;
namespace py = pybind11;

// Every printable ASCII character once: a-z, A-Z, 0-9, space, punctuation.
const std::string &default_alphabet();

// A value of an alphabet-bound mask must be ASCII and drawn from the mask's
// alphabet.
void check_ascii_in_alphabet(py::handle self, py::handle val);

// Refuses a mask's setting when the configuration is checked: a ValueError
// "<setting>: <problem>", which the mask collection puts after the entry's
// name.  The problem says what the setting must be, never what it holds.
[[noreturn]] void refuse_setting(const std::string &setting, const std::string &problem);

// Field check of a regular-expression pattern (cls, value): the text must
// be a valid pattern.
py::object validate_pattern(const br::Args &a);

// The output types of a mask: `pandas` in pandas (a fixed value), the Spark
// type named `spark_type` (of pyspark.sql.types) in Spark.
void output_types(br::ClassBuilder &b, py::object pandas, const char *spark_type);
// Masks whose output is text: object values in pandas, strings in Spark.
void text_output_types(br::ClassBuilder &b);

// A 1-D contiguous object array of a pandas column's values, with its mask of
// missing cells (None, NaN, NaT, NA).
struct Column {
    py::array values;
    py::array_t<bool> missing;
    py::ssize_t size() const { return values.shape(0); }
    PyObject *const *data() const { return static_cast<PyObject *const *>(values.data()); }
    const bool *miss() const { return missing.data(); }
};

Column column_objects(py::handle series);

// A new object array of n entries (all None).
py::array new_objects(py::ssize_t n);

// Puts a new reference in entry i of an object array, releasing the old one.
void put(py::array &out, py::ssize_t i, PyObject *owned);

// A new object array holding, for every entry of `values` (n of them; a null
// entry counts as None), the entry itself where `missing` marks it (a null
// `missing` marks none) and `fn(value, i)`, a new reference, elsewhere.
py::array map_objects(PyObject *const *values, const bool *missing, py::ssize_t n,
                      const std::function<PyObject *(PyObject *, py::ssize_t)> &fn);

// Applies `fn(value) -> new reference` to every present value of a column.
py::array map_present(const Column &c, const std::function<PyObject *(PyObject *)> &fn);

// Text of a float as the interpreter writes it (shortest round-trip form).
std::string float_text(double x);

}  // namespace vantorel::mask

namespace veil = vantorel::mask;
