/*
 * Reads pickled PySpark rows into one flat list of cells and codes such rows into per-column NumPy
 * batches together with the indicator codes of their missing values. `Reader` runs a small pickle
 * machine that accepts only a narrow set of opcodes and two `pyspark.sql.types` globals. It keeps
 * each row's cells in `DecodedRows` and counts a row only when the row maker is applied to exactly
 * `width` cells. `RowCoder` is built from a schema, the column metas, the replacements and a
 * reference function, and it asks that function about null and NaN once per column. `add` or
 * `add_object` then fills the buffers until `full`, and `take` turns them into arrays and empties
 * them for the next batch.
 */
#include "vantorel3/frameport/_shared/sparkrows.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace vantorel::spark {

namespace br = vantorel::bridge;

// ------------------------------------------------------------- pickle reader

namespace {

// What the stack of the pickle machine holds.
struct Item {
    // Only `Value` items carry a cell; the other kinds record the shape of what was built, not its
    // contents, which is enough to check the stream and count rows.
    enum Kind : uint8_t {
        Value,         // one plain cell
        Converter,     // pyspark.sql.types._create_row_inbound_converter
        SchemaParser,  // pyspark.sql.types._parse_datatype_json_string
        Schema,        // a parsed schema
        RowMaker,      // the converter applied to a schema
        Values,        // a tuple of plain cells, kept at the end of the output
        Boxed,         // a one-item tuple of a non-plain item (the schema)
        Row,           // a finished row
        Container,     // a tuple or list of rows
    };
    Kind kind = Value;
    Cell cell;
    Kind boxed = Value;   // Boxed: the kind of its item
    size_t start = 0;     // Values: first cell in the output
    size_t count = 0;     // Values: number of cells
};

// Text cells are views into the input bytes, so the cells in `out` stay usable only as long as
// those bytes do.
class Reader {
  public:
    Reader(std::string_view data, size_t width, DecodedRows &out) : p_(data.data()), end_(p_ + data.size()), width_(width), out_(out) {}

    // Succeeds only when STOP is reached with exactly one item left on the stack; running out of
    // bytes before STOP fails, and bytes after STOP are never read.
    bool run() {
        out_.cells.clear();
        out_.rows = 0;
        while (p_ < end_) {
            unsigned char op = static_cast<unsigned char>(*p_++);
            if (!step(op)) return false;
            if (done_) return stack_.size() == 1;
        }
        return false;
    }

  private:
    // Callers check this before every fixed-size read, so `le` and `text` never pass `end_`.
    bool need(size_t n) const { return static_cast<size_t>(end_ - p_) >= n; }
    // Little-endian read that also advances: the bytes 0x34 0x12 give 0x1234.
    uint64_t le(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
        p_ += n;
        return v;
    }
    void push_cell(const Cell &c) {
        Item it;
        it.cell = c;
        stack_.push_back(it);
    }
    // The bytes are kept undecoded as a view into the input; `object_of` decodes them only when a
    // Python value is needed.
    bool text(size_t n) {
        if (!need(n)) return false;
        Cell c;
        c.tag = Cell::Text;
        c.text = std::string_view(p_, n);
        p_ += n;
        push_cell(c);
        return true;
    }
    // Pops the items above the last mark into a tuple-like item.
    bool collect(size_t from) {
        if (from > stack_.size()) return false;
        size_t n = stack_.size() - from;
        // On an empty range both flags stay true, but `n > 0` keeps it out of the first case, so
        // an empty tuple becomes a `Container`.
        bool values = true, rows = true;
        for (size_t i = from; i < stack_.size(); ++i) {
            values = values && stack_[i].kind == Item::Value;
            rows = rows && (stack_[i].kind == Item::Row || stack_[i].kind == Item::Container);
        }
        Item t;
        // The cells are appended to the output, and `start` records where, so that `reduce` can
        // check they are still its last cells.
        if (n > 0 && values) {
            t.kind = Item::Values;
            t.start = out_.cells.size();
            t.count = n;
            for (size_t i = from; i < stack_.size(); ++i) out_.cells.push_back(stack_[i].cell);
        } else if (n == 1 && stack_[from].kind == Item::Schema) {
            t.kind = Item::Boxed;
            t.boxed = Item::Schema;
        } else if (rows) {
            t.kind = Item::Container;
        } else {
            // Any mix of plain cells with other kinds, or other lone non-cell items, fails the
            // decode.
            return false;
        }
        stack_.resize(from);
        stack_.push_back(t);
        return true;
    }
    // Any other module, and any other name in this one, fails the decode, so only these two
    // functions can ever be pushed as callables.
    bool global(std::string_view module, std::string_view name) {
        if (module != "pyspark.sql.types") return false;
        Item it;
        if (name == "_create_row_inbound_converter")
            it.kind = Item::Converter;
        else if (name == "_parse_datatype_json_string")
            it.kind = Item::SchemaParser;
        else
            return false;
        stack_.push_back(it);
        return true;
    }
    bool reduce() {
        if (stack_.size() < 2) return false;
        Item args = stack_.back();
        stack_.pop_back();
        Item fn = stack_.back();
        stack_.pop_back();
        Item result;
        // The schema JSON arrives as a one-cell tuple; its cell is cut back out of the output, so
        // the output holds row cells only.
        if (fn.kind == Item::SchemaParser && args.kind == Item::Values && args.count == 1) {
            out_.cells.resize(args.start);
            result.kind = Item::Schema;
        } else if (fn.kind == Item::Converter && args.kind == Item::Boxed && args.boxed == Item::Schema) {
            result.kind = Item::RowMaker;
        } else if (fn.kind == Item::RowMaker && args.kind == Item::Values && args.count == width_ &&
                   args.start + args.count == out_.cells.size()) {
            ++out_.rows;
            result.kind = Item::Row;
        } else {
            return false;
        }
        stack_.push_back(result);
        return true;
    }
    bool memo_put(size_t index) {
        if (stack_.empty()) return false;
        const Item &top = stack_.back();
        // A tuple of cells lives at the end of the output only until it is used.
        if (top.kind == Item::Values) return false;
        // Memo indexes may arrive out of order; `has_` tells a set slot from a gap left by
        // resizing.
        if (memo_.size() <= index) memo_.resize(index + 1);
        memo_[index] = top;
        has_.resize(memo_.size(), false);
        has_[index] = true;
        return true;
    }
    // Pushes a copy of the stored item, so an index that was never set fails the decode.
    bool memo_get(size_t index) {
        if (index >= memo_.size() || !has_[index]) return false;
        stack_.push_back(memo_[index]);
        return true;
    }

    // `p_` is already past the opcode byte; returns false on an unknown opcode or a truncated
    // argument.
    bool step(unsigned char op) {
        switch (op) {
        // The protocol number is skipped; any version is accepted.
        case 0x80:  // PROTO
            if (!need(1)) return false;
            ++p_;
            return true;
        // The frame length is skipped; frame boundaries are never checked against it.
        case 0x95:  // FRAME
            if (!need(8)) return false;
            p_ += 8;
            return true;
        // Records the stack height; TUPLE, LIST and APPENDS pop it back.
        case '(':  // MARK
            marks_.push_back(stack_.size());
            return true;
        case 'c': {  // GLOBAL
            // Module and name are the next two newline-terminated lines.
            const char *nl1 = static_cast<const char *>(std::memchr(p_, '\n', end_ - p_));
            if (!nl1) return false;
            const char *nl2 = static_cast<const char *>(std::memchr(nl1 + 1, '\n', end_ - nl1 - 1));
            if (!nl2) return false;
            std::string_view module(p_, nl1 - p_), name(nl1 + 1, nl2 - nl1 - 1);
            p_ = nl2 + 1;
            return global(module, name);
        }
        // Module and name are the top two stack items and must both be plain text cells.
        case 0x93: {  // STACK_GLOBAL
            if (stack_.size() < 2) return false;
            Item name = stack_.back();
            stack_.pop_back();
            Item module = stack_.back();
            stack_.pop_back();
            if (name.cell.tag != Cell::Text || module.cell.tag != Cell::Text || name.kind != Item::Value ||
                module.kind != Item::Value)
                return false;
            return global(module.cell.text, name.cell.text);
        }
        case 'q':  // BINPUT
            if (!need(1)) return false;
            return memo_put(le(1));
        case 'r':  // LONG_BINPUT
            if (!need(4)) return false;
            return memo_put(le(4));
        // MEMOIZE stores at the next free index, the current memo size.
        case 0x94:  // MEMOIZE
            return memo_put(memo_.size());
        case 'h':  // BINGET
            if (!need(1)) return false;
            return memo_get(le(1));
        case 'j':  // LONG_BINGET
            if (!need(4)) return false;
            return memo_get(le(4));
        case 't': {  // TUPLE
            if (marks_.empty()) return false;
            size_t from = marks_.back();
            marks_.pop_back();
            return collect(from);
        }
        case 0x85:  // TUPLE1
        case 0x86:  // TUPLE2
        case 0x87: {  // TUPLE3
            // The three opcodes are consecutive, so 0x85, 0x86 and 0x87 give 1, 2 and 3 items.
            size_t n = op - 0x84;
            if (stack_.size() < n) return false;
            return collect(stack_.size() - n);
        }
        case ')':  // EMPTY_TUPLE
        case ']': {  // EMPTY_LIST
            Item t;
            t.kind = Item::Container;
            stack_.push_back(t);
            return true;
        }
        // Only finished rows may stand above the mark; they are already counted, so they are
        // dropped.
        case 'l': {  // LIST
            if (marks_.empty()) return false;
            size_t from = marks_.back();
            marks_.pop_back();
            for (size_t i = from; i < stack_.size(); ++i)
                if (stack_[i].kind != Item::Row) return false;
            stack_.resize(from);
            Item t;
            t.kind = Item::Container;
            stack_.push_back(t);
            return true;
        }
        // The appended row is dropped; its cells stay in the output, and the container below it
        // stays.
        case 'a':  // APPEND
            if (stack_.size() < 2 || stack_.back().kind != Item::Row || stack_[stack_.size() - 2].kind != Item::Container)
                return false;
            stack_.pop_back();
            return true;
        case 'e': {  // APPENDS
            if (marks_.empty()) return false;
            size_t from = marks_.back();
            marks_.pop_back();
            // The item just below the mark must be the list that receives the rows.
            if (from == 0 || from > stack_.size() || stack_[from - 1].kind != Item::Container) return false;
            for (size_t i = from; i < stack_.size(); ++i)
                if (stack_[i].kind != Item::Row) return false;
            stack_.resize(from);
            return true;
        }
        case 'R':
            return reduce();
        // One unsigned byte, 0 to 255.
        case 'K': {  // BININT1
            if (!need(1)) return false;
            Cell c;
            c.tag = Cell::Int;
            c.i = static_cast<int64_t>(le(1));
            push_cell(c);
            return true;
        }
        // Two unsigned little-endian bytes, 0 to 65535.
        case 'M': {  // BININT2
            if (!need(2)) return false;
            Cell c;
            c.tag = Cell::Int;
            c.i = static_cast<int64_t>(le(2));
            push_cell(c);
            return true;
        }
        case 'J': {  // BININT
            if (!need(4)) return false;
            Cell c;
            c.tag = Cell::Int;
            // Signed 32 bits: the bytes FF FF FF FF give -1.
            c.i = static_cast<int32_t>(static_cast<uint32_t>(le(4)));
            push_cell(c);
            return true;
        }
        // A length, then a two's complement little-endian integer; more than 8 bytes are refused,
        // so every value fits in int64.
        case 0x8a:    // LONG1
        case 0x8b: {  // LONG4
            size_t width = op == 0x8a ? 1 : 4;
            if (!need(width)) return false;
            uint64_t n = le(width);
            if (n > 8 || !need(n)) return false;
            Cell c;
            c.tag = Cell::Int;
            if (n > 0) {
                uint64_t v = le(n);
                // With n = 1 and byte 0xFF the top bit is set, the higher bits are filled, and the
                // value becomes -1.
                if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t(0) << (8 * n);  // sign extension
                c.i = static_cast<int64_t>(v);
            }
            push_cell(c);
            return true;
        }
        // The eight bytes are assembled most significant first and reinterpreted as a double.
        case 'G': {  // BINFLOAT, big-endian
            if (!need(8)) return false;
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(p_[i]);
            p_ += 8;
            Cell c;
            c.tag = Cell::Float;
            std::memcpy(&c.d, &bits, 8);
            push_cell(c);
            return true;
        }
        case 'N':
            // A default cell is the null cell, as `cell_of` also returns for None.
            push_cell(Cell{});
            return true;
        case 0x88:    // NEWTRUE
        case 0x89: {  // NEWFALSE
            Cell c;
            c.tag = Cell::Bool;
            c.i = op == 0x88;
            push_cell(c);
            return true;
        }
        // The length field is 4, 1 or 8 bytes for these three text opcodes.
        case 'X':  // BINUNICODE
            if (!need(4)) return false;
            return text(le(4));
        case 0x8c:  // SHORT_BINUNICODE
            if (!need(1)) return false;
            return text(le(1));
        case 0x8d:  // BINUNICODE8
            if (!need(8)) return false;
            return text(le(8));
        case '.':
            done_ = true;
            return true;
        default:
            return false;
        }
    }

    const char *p_;
    const char *end_;
    size_t width_;
    DecodedRows &out_;
    std::vector<Item> stack_;
    // Stack heights recorded by MARK, innermost last.
    std::vector<size_t> marks_;
    // Memoized items by index; `has_` marks the slots that have been set.
    std::vector<Item> memo_;
    std::vector<bool> has_;
    bool done_ = false;
};

}  // namespace

// A zero width is refused, since no row could then be told apart; each call uses a fresh reader.
bool decode_pickled_rows(std::string_view data, size_t width, DecodedRows &out) {
    if (width == 0) return false;
    return Reader(data, width, out).run();
}

// Names the column and the kind of value found, for the refusal raised when a value is not among
// the listed missing values.
std::string unlisted_message(py::handle column, const char *what) {
    return "Column '" + br::str(column) + "' holds " + what + ", which its metas do not list among its " +
           "missing values; build the metas from a table with the same kinds of missing value.";
}

// `Column::refuse` is marked `[[noreturn]]` and relies on this not returning.
void refuse_unlisted(py::handle column, const char *what) { br::raise_value_error(unlisted_message(column, what)); }

// The cell borrows `value` for text and objects, so the caller must keep it alive while the cell
// is used.
Cell cell_of(py::handle value) {
    Cell c;
    PyObject *v = value.ptr();
    if (v == Py_None) return c;
    // Checked before the int case because bool is a subclass of int.
    if (PyBool_Check(v)) {
        c.tag = Cell::Bool;
        c.i = v == Py_True;
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        // An int beyond long long is kept as an object; the overflow flag reports this without
        // setting a Python error.
        if (overflow) {
            c.tag = Cell::Object;
            c.obj = v;
        } else {
            c.tag = Cell::Int;
            c.i = x;
        }
    } else if (PyFloat_CheckExact(v)) {
        c.tag = Cell::Float;
        c.d = PyFloat_AS_DOUBLE(v);
    } else if (PyUnicode_CheckExact(v)) {
        c.tag = Cell::Text;
        c.obj = v;
    } else {
        c.tag = Cell::Object;
        c.obj = v;
    }
    return c;
}

// ---------------------------------------------------------------- row coder

namespace {

// What happens to a null or a NaN of one column.
struct Outcome {
    bool ask = false;      // ask the reference function for every such value
    bool missing = false;  // replaced, with `code`
    int32_t code = 0;
};

// Returns a new reference: ints, floats and bools are rebuilt from the cell, text and objects are
// borrowed from `obj` when present.
py::object object_of(const Cell &c) {
    switch (c.tag) {
    case Cell::Null:
        return py::none();
    case Cell::Int:
        return py::int_(static_cast<long long>(c.i));
    case Cell::Float:
        return py::float_(c.d);
    case Cell::Bool:
        return py::bool_(c.i != 0);
    case Cell::Text:
        if (c.obj) return py::reinterpret_borrow<py::object>(c.obj);
        {
            // Text read from a pickle is decoded from its bytes here, with `surrogatepass` so lone
            // surrogates survive; a decoding error propagates.
            PyObject *s = PyUnicode_DecodeUTF8(c.text.data(), static_cast<Py_ssize_t>(c.text.size()), "surrogatepass");
            if (!s) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(s);
        }
    case Cell::Object:
        return py::reinterpret_borrow<py::object>(c.obj);
    }
    return py::none();
}

// A Python error propagates; a value outside int32 is narrowed by the cast.
int32_t code_of(py::handle code) {
    long long c = PyLong_AsLongLong(code.ptr());
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int32_t>(c);
}

// Also catches float objects, including float subclasses that `cell_of` keeps as objects.
bool is_nan_cell(const Cell &c) {
    if (c.tag == Cell::Float) return std::isnan(c.d);
    if (c.tag == Cell::Object && PyFloat_Check(c.obj)) return std::isnan(PyFloat_AS_DOUBLE(c.obj));
    return false;
}

}  // namespace

// Buffers of one column: `ints`, `reals` or `objs` is filled according to `kind`, and `codes` only
// when the column has a gap profile.
struct RowCoder::Column {
    // Chosen from the Spark type name; any name not matched becomes `O`.
    enum Kind { I32, I64, F32, F64, B, T, O };
    py::object name, gap_name, pmv, replacement;
    Kind kind = O;
    bool gap = false;
    bool other = false;  // listed missing values other than None and NaN
    // When every such value is a float (a float column's infinities): each
    // one with its code, in list order, for float cells to be coded here.
    bool floats_only = false;
    std::vector<std::pair<double, int32_t>> listed_floats;
    Outcome on_null, on_nan;
    Cell replacement_cell;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<PyObject *> objs;  // owned
    std::vector<int32_t> codes;

    ~Column() {
        for (PyObject *o : objs) Py_XDECREF(o);
    }

    [[noreturn]] void refuse(const char *what) const { refuse_unlisted(name, what); }

    // Every null or NaN that reaches this point is refused; in a column with a gap profile, `add`
    // replaces such values before writing.
    void write(const Cell &c) {
        if (c.tag == Cell::Null) refuse("a null value");
        if (is_nan_cell(c)) refuse("NaN");
        switch (kind) {
        case I32:
        case I64:
        case B:
            // `I32` is kept in 64 bits here and narrowed only in `take`; bools are stored as 0 or
            // 1.
            if (c.tag == Cell::Int || c.tag == Cell::Bool) {
                ints.push_back(c.i);
            } else {
                py::object v = object_of(c);
                // A boolean column takes any other value by its truth; a failing `__bool__`
                // propagates.
                if (kind == B) {
                    int t = PyObject_IsTrue(v.ptr());
                    if (t < 0) throw py::error_already_set();
                    ints.push_back(t);
                } else {
                    long long x = PyLong_AsLongLong(py::int_(v).ptr());  // an OverflowError beyond 64 bits
                    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
                    ints.push_back(x);
                }
            }
            return;
        case F32:
        case F64:
            if (c.tag == Cell::Float)
                reals.push_back(c.d);
            else if (c.tag == Cell::Int || c.tag == Cell::Bool)
                reals.push_back(static_cast<double>(c.i));
            else
                reals.push_back(py::float_(object_of(c)).cast<double>());
            return;
        case T:
        case O:
            // The column takes its own reference, which `take` hands over to the array or the
            // destructor releases.
            objs.push_back(object_of(c).release().ptr());
            return;
        }
    }

    size_t size() const { return kind == T || kind == O ? objs.size() : (kind == F32 || kind == F64 ? reals.size() : ints.size()); }
};

namespace {

// Asks the reference function once how it treats `value`: it counts as replaced when the function
// gives back a different object than the one passed, and its code is read under the indicator's
// name.
Outcome probe(py::handle reference, py::handle name, py::handle gap_name, py::handle pmv, py::handle replacement,
              py::object value) {
    Outcome o;
    try {
        py::object r = reference(py::arg("col") = name, py::arg("missing_value_col") = gap_name, py::arg("value") = value,
                                 py::arg("possible_missing_values") = pmv, py::arg("missing_value_replacement") = replacement);
        o.missing = !py::object(r[name]).is(value);
        o.code = code_of(py::object(r[gap_name]));
    } catch (py::error_already_set &) {
        o.ask = true;  // the function refuses such a value: let it say so for the row that holds one
    }
    return o;
}

}  // namespace

// Columns follow the schema dict's order, which is also the order of the cells `add` reads.
RowCoder::RowCoder(py::handle schema, py::handle profileset, py::handle replacements, py::handle reference,
                   long long batch_size)
    : reference_(py::reinterpret_borrow<py::object>(reference)), batch_size_(batch_size) {
    static br::Lazy isnan_fn("vantorel3.utils.voidhelpers", "isnan");
    for (auto item : py::reinterpret_borrow<py::dict>(schema)) {
        auto col = std::make_unique<Column>();
        col->name = py::reinterpret_borrow<py::object>(item.first);
        std::string type = br::str(item.second.attr("typeName")());
        col->kind = type == "integer" ? Column::I32
                    : type == "long"  ? Column::I64
                    : type == "float" ? Column::F32
                    : type == "double" ? Column::F64
                    : type == "boolean" ? Column::B
                    : type == "string" ? Column::T
                                       : Column::O;
        py::object meta = profileset[col->name];
        py::object gap = meta.attr("gapprofile");
        if (!gap.is_none()) {
            col->gap = true;
            col->gap_name = gap.attr("name");
            col->pmv = gap.attr("possible_missing_values");
            // The replacement is looked up by the Spark type object, not by the column name.
            col->replacement = replacements[item.second];
            col->replacement_cell = cell_of(col->replacement);
            if (col->replacement_cell.tag == Cell::Text) {
                // Keep the text alive with the coder.
                col->replacement_cell.obj = col->replacement.ptr();
            }
            // Null and NaN are tried once here, so `add` can code them per row without calling
            // Python.
            col->on_null = probe(reference, col->name, col->gap_name, col->pmv, col->replacement, py::none());
            col->on_nan = probe(reference, col->name, col->gap_name, col->pmv, col->replacement,
                                py::float_(std::numeric_limits<double>::quiet_NaN()));
            // Codes are 1-based positions in the list, counting None and NaN too: for [None, inf,
            // -inf], inf gets 2 and -inf 3, and `floats_only` stays true.
            if (PyList_Check(col->pmv.ptr())) {
                col->floats_only = true;
                int32_t code = 0;
                for (py::handle v : col->pmv) {
                    ++code;
                    if (v.is_none() || PyObject_IsTrue(isnan_fn(v).ptr()) == 1) continue;
                    col->other = true;
                    // A single listed value that is not a float clears `floats_only`, so every
                    // present value of the column is sent to the reference function.
                    if (PyFloat_Check(v.ptr()))
                        col->listed_floats.emplace_back(PyFloat_AS_DOUBLE(v.ptr()), code);
                    else
                        col->floats_only = false;
                }
            }
        }
        // A batch size of zero or less reserves nothing; only `ints` is reserved, whatever the
        // kind.
        size_t n = batch_size > 0 ? static_cast<size_t>(batch_size) : 0;
        col->ints.reserve(n);
        col->codes.reserve(col->gap ? n : 0);
        columns_.push_back(std::move(col));
    }
}

RowCoder::~RowCoder() = default;

size_t RowCoder::width() const { return columns_.size(); }

// A batch size of zero or less is never full, so the caller decides when to take.
bool RowCoder::full() const { return batch_size_ > 0 && rows_ >= batch_size_; }

// `cells` must hold `width()` cells in schema order.
void RowCoder::add(const Cell *cells) {
    for (size_t j = 0; j < columns_.size(); ++j) {
        Column &col = *columns_[j];
        const Cell &c = cells[j];
        if (!col.gap) {
            col.write(c);
            continue;
        }
        Outcome o;
        if (c.tag == Cell::Null) {
            o = col.on_null;
        } else if (is_nan_cell(c)) {
            o = col.on_nan;
        } else if (col.other && col.floats_only && c.tag == Cell::Float) {
            // A float matches a listed float by equality; the first equal
            // one gives the code.
            for (const auto &[value, code] : col.listed_floats)
                if (c.d == value) {
                    o.missing = true;
                    o.code = code;
                    break;
                }
        } else {
            o.ask = col.other;
        }
        // The reference function's value is written through `write`, so a null or NaN it gives
        // back is still refused.
        if (o.ask) {
            py::object value = object_of(c);
            py::object r = reference_(py::arg("col") = col.name, py::arg("missing_value_col") = col.gap_name,
                                      py::arg("value") = value, py::arg("possible_missing_values") = col.pmv,
                                      py::arg("missing_value_replacement") = col.replacement);
            py::object out = r[col.name];
            col.write(cell_of(out));
            col.codes.push_back(code_of(py::object(r[col.gap_name])));
        } else if (o.missing) {
            col.write(col.replacement_cell);
            col.codes.push_back(o.code);
        } else {
            col.write(c);
            col.codes.push_back(0);
        }
    }
    ++rows_;
}

// A dict is read by column name and a missing name raises KeyError; any other row is read as a
// tuple, which must have exactly one value per column.
void RowCoder::add_object(py::handle row) {
    std::vector<Cell> cells(columns_.size());
    if (PyDict_Check(row.ptr())) {
        for (size_t j = 0; j < columns_.size(); ++j) {
            PyObject *v = PyDict_GetItemWithError(row.ptr(), columns_[j]->name.ptr());
            if (!v) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, columns_[j]->name.ptr());
                throw py::error_already_set();
            }
            cells[j] = cell_of(v);
        }
    } else {
        py::tuple t = py::reinterpret_borrow<py::tuple>(row);
        if (static_cast<size_t>(PyTuple_GET_SIZE(t.ptr())) != columns_.size())
            br::raise_value_error("A row of " + std::to_string(PyTuple_GET_SIZE(t.ptr())) + " values does not fit a schema of " +
                                  std::to_string(columns_.size()) + " columns.");
        for (size_t j = 0; j < columns_.size(); ++j) cells[j] = cell_of(PyTuple_GET_ITEM(t.ptr(), j));
    }
    // The cells borrow from `row`, which stays alive for the whole call.
    add(cells.data());
}

// Builds one array per column, plus an int32 array of codes under each indicator's name, then
// empties the buffers and resets the row count, so a batch can be taken at any time.
py::dict RowCoder::take() {
    static br::Lazy np_empty("numpy", "empty");
    py::dict batch;
    for (auto &cp : columns_) {
        Column &col = *cp;
        size_t n = col.size();
        switch (col.kind) {
        case Column::I32: {
            py::array_t<int32_t> a(static_cast<py::ssize_t>(n));
            int32_t *o = a.mutable_data();
            // Narrowing to int32 keeps only the low 32 bits of each stored value.
            for (size_t i = 0; i < n; ++i) o[i] = static_cast<int32_t>(col.ints[i]);
            batch[col.name] = a;
            break;
        }
        case Column::I64: {
            py::array_t<int64_t> a(static_cast<py::ssize_t>(n));
            if (n) std::memcpy(a.mutable_data(), col.ints.data(), n * sizeof(int64_t));
            batch[col.name] = a;
            break;
        }
        case Column::B: {
            py::array_t<bool> a(static_cast<py::ssize_t>(n));
            bool *o = a.mutable_data();
            for (size_t i = 0; i < n; ++i) o[i] = col.ints[i] != 0;
            batch[col.name] = a;
            break;
        }
        case Column::F32: {
            py::array_t<float> a(static_cast<py::ssize_t>(n));
            float *o = a.mutable_data();
            // Doubles are narrowed to float32 here.
            for (size_t i = 0; i < n; ++i) o[i] = static_cast<float>(col.reals[i]);
            batch[col.name] = a;
            break;
        }
        case Column::F64: {
            py::array_t<double> a(static_cast<py::ssize_t>(n));
            if (n) std::memcpy(a.mutable_data(), col.reals.data(), n * sizeof(double));
            batch[col.name] = a;
            break;
        }
        case Column::T:
        case Column::O: {
            // `numpy.empty` with the object dtype fills its slots with None, so each slot's
            // reference is released before the column's own reference replaces it.
            py::array a = np_empty(py::int_(n), py::arg("dtype") = "object");
            PyObject **o = static_cast<PyObject **>(a.mutable_data());
            for (size_t i = 0; i < n; ++i) {
                Py_XDECREF(o[i]);
                o[i] = col.objs[i];  // the array takes the reference
            }
            // The references now belong to the array; clearing the list keeps the destructor from
            // releasing them again.
            col.objs.clear();
            batch[col.name] = a;
            break;
        }
        }
        col.ints.clear();
        col.reals.clear();
        if (col.gap) {
            py::array_t<int32_t> codes(static_cast<py::ssize_t>(col.codes.size()));
            if (!col.codes.empty()) std::memcpy(codes.mutable_data(), col.codes.data(), col.codes.size() * sizeof(int32_t));
            batch[col.gap_name] = codes;
            col.codes.clear();
        }
    }
    rows_ = 0;
    return batch;
}

}  // namespace vantorel::spark
