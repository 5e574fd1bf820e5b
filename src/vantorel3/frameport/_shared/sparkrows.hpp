// Training rows of a Spark table, coded for the model: every column's
// missing-value code and replacement value, gathered into batches of column
// arrays.  Rows come as Python row objects (tuples or dictionaries), or
// straight from the pickled row batches that the JVM streams to Python, read
// here without building a Python object per row.
//
// The coding follows DataInterface._process_missing_value_row exactly: the
// outcome for a null and for a NaN is asked of that function once per column,
// and every value that a column's listed missing values could match in some
// other way is handed to it one by one.
#pragma once

#include <vantorel/bridge.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vantorel::spark {

namespace py = pybind11;

// One cell of a row.
struct Cell {
    enum Tag : uint8_t { Null, Int, Float, Bool, Text, Object };
    Tag tag = Null;
    int64_t i = 0;            // Int, Bool
    double d = 0.0;           // Float
    std::string_view text;    // Text read from a pickle buffer (obj is null then)
    PyObject *obj = nullptr;  // Text or Object taken from Python (borrowed)
};

// The rows of one pickled batch: `width` cells per row, row after row.
struct DecodedRows {
    std::vector<Cell> cells;
    size_t rows = 0;
};

// Reads one pickled batch of rows as the JVM writes them for Python
// (pickle protocol 2, each row made by pyspark's row converter from a tuple
// of plain values).  Text cells point into `data`.  Returns false, with
// `out` unspecified, for any form it does not read or a row that is not
// `width` plain values; the caller then unpickles the batch in Python.
bool decode_pickled_rows(std::string_view data, size_t width, DecodedRows &out);

// The value error for a null or a NaN ("a null value", "NaN") that a
// column's metas do not list among its missing values, and its message.
[[noreturn]] void refuse_unlisted(py::handle column, const char *what);
std::string unlisted_message(py::handle column, const char *what);

// A cell made from a Python value (a borrowed reference).
Cell cell_of(py::handle value);

// Codes rows into batches.
class RowCoder {
  public:
    // `schema`: dict from column name to processed Spark type, in row order.
    // `profileset`: the meta collection (a KeyError for a column it lacks).
    // `replacements`: the replacement value of each processed Spark type.
    // `reference`: DataInterface._process_missing_value_row.
    // Only a positive `batch_size` ever fills a batch.
    RowCoder(py::handle schema, py::handle profileset, py::handle replacements, py::handle reference,
             long long batch_size);
    ~RowCoder();
    RowCoder(const RowCoder &) = delete;
    RowCoder &operator=(const RowCoder &) = delete;

    size_t width() const;
    // One row, its cells in schema order.
    void add(const Cell *cells);
    // One row given as a Python tuple (a Spark Row) in schema order, or as a
    // dict from column name to value.
    void add_object(py::handle row);
    bool full() const;
    // The batch so far, as a dict of NumPy arrays (columns, each followed by
    // its missing-value indicator when it has one); starts a new batch.
    py::dict take();

  private:
    struct Column;
    std::vector<std::unique_ptr<Column>> columns_;
    py::object reference_;
    long long batch_size_;
    long long rows_ = 0;
};

}  // namespace vantorel::spark
