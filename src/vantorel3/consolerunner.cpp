// The `synthesize` command line: reads a CSV file into a Spark session and
// either writes a default YAML configuration for it ("-g") or trains a
// synthesizer on it and writes a synthetic copy as a directory of CSV part
// files ("-o").  CSV is read and written as RFC 4180 describes it, so every
// value comes back as the file held it.  Mistakes on the command line (a missing input, an unreadable
// or invalid configuration, a bad number, an output path that holds other
// files) end the run with one line on standard error and exit status 2.
#include <vantorel/bridge.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object argparse, Path, yaml, SynthesizerConfig, print, sys, CommandLineError;
};
Imports *imp = nullptr;  // set once by the module's init, kept for the life of the process

// Spark and the synthesis interface (which loads TensorFlow) are imported when
// a run needs them, so that the parser (--help, a usage mistake) answers at once.
br::Lazy api("vantorel3.api");
br::Lazy SparkSession("pyspark.sql", "SparkSession");
br::Lazy SparkContext("pyspark", "SparkContext");
br::Lazy SparkConf("pyspark", "SparkConf");
br::Lazy get_local_spark_session("vantorel3.utils.localspark", "get_local_spark_session");
br::Lazy TemporaryDirectory("tempfile", "TemporaryDirectory");
br::Lazy cpu_count("os", "cpu_count");
br::Lazy fsencode("os", "fsencode");
br::Lazy spark_functions("pyspark.sql.functions");
br::Lazy spark_types("pyspark.sql.types");

constexpr const char *PROG = "synthesize";
constexpr const char *APP_NAME = "QVK-on-Spark-CLI";
constexpr int USAGE_STATUS = 2;

// Raises CommandLineError(message), caused by `cause` when one is given.
[[noreturn]] void fail(const std::string &message, py::handle cause = py::handle()) {
    py::object error = imp->CommandLineError(message);
    if (cause) PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(imp->CommandLineError.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string one_line(const std::string &text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// A one-line description of an error: a validation error lists its fields and
// their problems, a YAML error its problem and where it is.
std::string describe(py::handle error) {
    if (py::hasattr(error, "errors") && py::hasattr(error, "raw_errors")) {
        std::string out;
        for (py::handle item : error.attr("errors")()) {
            std::string where;
            for (py::handle part : br::get_key(item, "loc")) where += (where.empty() ? "" : ".") + br::str(part);
            if (!out.empty()) out += "; ";
            out += (where.empty() ? "" : where + ": ") + br::str(br::get_key(item, "msg"));
        }
        return out;
    }
    py::object problem = py::getattr(error, "problem", py::none());
    py::object mark = py::getattr(error, "problem_mark", py::none());
    if (!problem.is_none() && !mark.is_none()) {
        py::int_ line = mark.attr("line"), column = mark.attr("column");
        return one_line(br::str(problem)) + " (line " + br::str(line + py::int_(1)) + ", column " +
               br::str(column + py::int_(1)) + ")";
    }
    std::string text = one_line(br::str(error));
    return text.empty() ? std::string(br::type_name(error)) : text;
}

// ------------------------------------------------------------------ arguments

py::object usage_error(const br::Args &a) {
    py::handle message = a[0];
    imp->print(std::string(PROG) + ": error: " + br::str(message),
                                py::arg("file") = imp->sys.attr("stderr"));
    PyErr_SetObject(PyExc_SystemExit, py::int_(USAGE_STATUS).ptr());
    throw py::error_already_set();
}

py::object parse_args(const br::Args &, const py::object &on_error) {
    py::object defaults = imp->SynthesizerConfig();
    py::object generate = defaults.attr("generate"), hyper = defaults.attr("hyperparameters");
    py::object parser = imp->argparse.attr("ArgumentParser")(
        py::arg("prog") = PROG, py::arg("description") = "Create a synthetic copy of a given csv file.",
        py::arg("epilog") =
            "The input is read with its first line as the column names and the column types inferred. "
            "With -g only the configuration file is written and every other option is ignored. Otherwise "
            "-o is required: the synthetic table is written there as a directory of CSV part files with a "
            "header row. An existing -o directory is replaced only when it holds nothing but such part "
            "files, _SUCCESS and checksum files; anything else is refused and nothing is deleted. "
            "-n, -e and -bs override the configuration file's values.");
    py::object add = parser.attr("add_argument");
    py::object Path = imp->Path;
    py::object integer = br::builtin("int");
    add("in_file", py::arg("type") = Path, py::arg("metavar") = "in_file",
        py::arg("help") = "The path to the target input file.");
    add("-o", "--out-file", py::arg("dest") = "out_file", py::arg("type") = Path, py::arg("metavar") = "out_file",
        py::arg("help") = "The destination path for the vantorel data");
    add("-g", "--generate-config", py::arg("dest") = "generate", py::arg("type") = Path,
        py::arg("metavar") = "generate.yaml", py::arg("help") = "Generate a config file with default values.");
    add("-c", "--config", py::arg("dest") = "config", py::arg("type") = Path, py::arg("metavar") = "config.yaml",
        py::arg("help") = "Path to an optional yaml config file.");
    add("-n", "--num-rows", py::arg("dest") = "n", py::arg("type") = integer, py::arg("metavar") = "num_rows",
        py::arg("help") = "The number of rows to synthesize. (default: " + br::str(generate.attr("num_rows")) +
                          ", same number of rows as input dataset)");
    add("-e", "--epochs", py::arg("dest") = "e", py::arg("type") = integer, py::arg("metavar") = "epochs",
        py::arg("help") = "The number of training epochs. (default: " + br::str(hyper.attr("epochs")) + ")");
    add("-bs", "--batch-size", py::arg("dest") = "bs", py::arg("type") = integer, py::arg("metavar") = "batch_size",
        py::arg("help") = "The batch size used during training. (default: " + br::str(hyper.attr("batch_size")) +
                          ")");
    // One line on standard error for a bad command line, not the usage text.
    parser.attr("error") = on_error;
    return parser.attr("parse_args")();
}

// ------------------------------------------------------------------ configuration

// How messages name the run's configuration.
std::string config_source(py::handle args) {
    py::object path = args.attr("config");
    return path.is_none() ? "The default configuration" : "The configuration file " + br::str(path);
}

py::object load_config(py::handle args) {
    py::object path = args.attr("config");
    py::object content = py::none();
    std::string where = config_source(args);
    if (!path.is_none()) {
        py::object text;
        try {
            text = imp->Path(path).attr("read_text")(py::arg("encoding") = "utf-8");
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_UnicodeDecodeError)) fail(where + " is not UTF-8 text: " + describe(e.value()), e.value());
            if (e.matches(PyExc_OSError)) {
                py::object reason = py::getattr(e.value(), "strerror", py::none());
                fail("Cannot read the configuration file " + br::str(path) + ": " +
                         (reason.is_none() ? describe(e.value()) : br::str(reason)),
                     e.value());
            }
            throw;
        }
        try {
            // The file is outside input: the safe loader builds plain values only.
            content = imp->yaml.attr("safe_load")(text);
        } catch (py::error_already_set &e) {
            if (e.matches(imp->yaml.attr("YAMLError"))) fail(where + " is not valid YAML: " + describe(e.value()), e.value());
            throw;
        }
    }
    py::object config;
    try {
        config = api.get().attr("load_and_validate_config")(content);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))
            fail(where + " is not a valid configuration: " + describe(e.value()), e.value());
        throw;
    }
    struct Override {
        const char *dest, *option, *section, *field;
    };
    for (const Override &o : {Override{"e", "-e/--epochs", "hyperparameters", "epochs"},
                              Override{"bs", "-bs/--batch-size", "hyperparameters", "batch_size"},
                              Override{"n", "-n/--num-rows", "generate", "num_rows"}}) {
        py::object value = args.attr(o.dest);
        if (value.is_none()) continue;
        try {
            config.attr(o.section).attr(o.field) = value;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
                std::string problem;
                for (py::handle item : e.value().attr("errors")())
                    problem += (problem.empty() ? "" : "; ") + br::str(br::get_key(item, "msg"));
                fail(std::string("argument ") + o.option + ": " + problem, e.value());
            }
            throw;
        }
    }
    // Settings that training would refuse once Spark has started, whatever
    // the table: reported with the others.
    try {
        api.get().attr("check_hyperparameters")(config);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        std::string reason = describe(e.value());
        if (!args.attr("bs").is_none()) fail("argument -bs/--batch-size: " + reason, e.value());
        fail(where + " is not a valid configuration: hyperparameters: " + reason, e.value());
    }
    return config;
}

void save_config(py::handle out_file, py::handle df) {
    py::object value = api.get().attr("generate_default_config")(df);
    try {
        py::object file = br::builtin("open")(out_file, "w", py::arg("encoding") = "utf-8");
        br::with_context(file, [&]() { imp->yaml.attr("dump")(value, file); });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) {
            py::object reason = py::getattr(e.value(), "strerror", py::none());
            fail("Cannot write the configuration file " + br::str(out_file) + ": " +
                     (reason.is_none() ? describe(e.value()) : br::str(reason)),
                 e.value());
        }
        throw;
    }
    imp->print("YAML config written to " + br::str(out_file));
}

py::object get_config(const br::Args &a) {
    py::handle args = a[0];
    return load_config(args);
}

py::object generate_config_and_save(const br::Args &a) {
    py::handle out_file = a[0], df = a[1];
    save_config(out_file, df);
    return py::none();
}

// ------------------------------------------------------------------ the input file

// How a line ends: a line feed, a carriage return, or both together.
enum class LineEnd : unsigned char { None, LF, CR, CRLF };

// What one pass over the input file's bytes tells before Spark reads it: that
// it is UTF-8 text, whether a quoted field holds a line break (so records
// span lines), how the lines outside quotes end, the fields of the record
// that names the columns, whether a record holds more fields than that, and
// which columns hold only integers.  The file is read as RFC 4180 describes:
// fields separated by commas, records by line breaks, and a field in double
// quotes may hold commas, line breaks and doubled quotes.  Lines count as an
// editor counts them (a line feed, a carriage return, or both together, ends
// one).
struct CsvScan {
    bool utf8 = true;
    long long bad_line = 0;  // line of the first byte that is not UTF-8
    unsigned bad_byte = 0;
    bool quoted_line_break = false;
    // How the lines outside quotes (empty ones included) end: the one way
    // they all end (None when no line ends), or in more than one way.  Of such
    // a file whose records span lines, a second pass finds the first line
    // that ends otherwise than the first such line: how each of the two ends,
    // and their lines (0 when there is none).
    LineEnd line_end = LineEnd::None, other_end = LineEnd::None;
    bool mixed_line_ends = false;
    long long line_end_line = 0, other_end_line = 0;
    // The column names: the first record that holds more than blanks (bytes
    // up to the space, as Java's trim drops them), as Spark finds its header
    // when it reads line by line; and the line it starts on.
    std::vector<std::string> header;
    long long header_line = 0;
    // The first line of blanks alone above the header, 0 when there is none
    // (an empty line is not counted: every reader skips it), and the first
    // such line that holds a control character (a tab, say) besides spaces.
    long long blank_line = 0, control_line = 0;
    // The first record with a value beyond the header's last column: its
    // first line and its field count (0 when there is none).  Scanning stops
    // there.
    long long wide_line = 0;
    size_t wide_fields = 0;
    // For each column of the header: whether every value the file gives it
    // is an integer (a sign, then digits), and whether it has any value.
    std::vector<char> integral, valued;
};

// Locate: the pass that also locates the first line outside quotes that ends
// otherwise than the first such line, and stops there.
template <bool Locate>
class CsvScanner {
  public:
    explicit CsvScanner(CsvScan &out) : out_(out) {}

    // The file's bytes in order; the first piece holds at least three bytes
    // unless the file is shorter.
    void feed(const unsigned char *p, size_t n) {
        size_t i = 0;
        if (first_) {
            first_ = false;
            // A byte-order mark opening the file is no part of its text (Spark skips it too).
            if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i = 3;
        }
        while (i < n && !stop_) {
            if (need_ == 0 && !capturing_ && (state_ == Unquoted || (state_ == Quoted && field_len_ > 0))) {
                i = run(p, i, n);
                if (i == n) break;
            }
            step(p[i++]);
        }
    }

    // Whether the rest of the file can change nothing the scan reports.
    bool done() const { return stop_; }

    void finish() {
        if constexpr (Locate) {
            // A scan stopped at a carriage return cannot tell how it ends its line.
            if (cr_line_ != 0 && !stop_) line_ends(LineEnd::CR, cr_line_);
        }
        if (out_.utf8 && need_ > 0) invalid(lead_);
        if (!done() && !fresh_) end_record(0);
        if constexpr (!Locate) {
            const bool lone_cr = cr_ends_ > crlf_ends_;
            if ((lf_ends_ > 0) + (crlf_ends_ > 0) + lone_cr > 1)
                out_.mixed_line_ends = true;
            else
                out_.line_end = lf_ends_     ? LineEnd::LF
                                : crlf_ends_ ? LineEnd::CRLF
                                : lone_cr    ? LineEnd::CR
                                             : LineEnd::None;
        }
    }

  private:
    enum State { FieldStart, Unquoted, Quoted, QuoteInQuoted };

    void invalid(unsigned char byte) {
        stop_ = true;
        out_.utf8 = false;
        out_.bad_line = line_;
        out_.bad_byte = byte;
    }

    // UTF-8: the leading byte fixes how many continuation bytes follow and
    // the range of the first one (no overlong forms, surrogates or code
    // points beyond U+10FFFF).
    bool utf8_step(unsigned char b) {
        if (need_ > 0) {
            if (b < lo_ || b > hi_) return false;
            --need_;
            lo_ = 0x80;
            hi_ = 0xBF;
            return true;
        }
        if (b < 0x80) return true;
        lead_ = b;
        lo_ = 0x80;
        hi_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need_ = 1;
        } else if (b == 0xE0) {
            need_ = 2;
            lo_ = 0xA0;
        } else if (b == 0xED) {
            need_ = 2;
            hi_ = 0x9F;
        } else if (b >= 0xE1 && b <= 0xEF) {
            need_ = 2;
        } else if (b == 0xF0) {
            need_ = 3;
            lo_ = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need_ = 3;
        } else if (b == 0xF4) {
            need_ = 3;
            hi_ = 0x8F;
        } else {
            return false;
        }
        return true;
    }

    // Most bytes of a file only add to the field they stand in: ASCII bytes
    // that neither end the field nor the record.  Past the header this reads
    // a run of them at once, from p[i]; returns where the run ends.
    size_t run(const unsigned char *p, size_t i, size_t n) {
        const unsigned char ends = state_ == Quoted ? '"' : ',';
        bool integer = integer_, digits = digits_;
        size_t j = i;
        for (; j < n; ++j) {
            const unsigned char b = p[j];
            if (b >= 0x80 || b == ends || b == '\n' || b == '\r') break;
            // Inside a field already: a sign would stand too late.
            if (static_cast<unsigned char>(b - '0') < 10)
                digits = true;
            else
                integer = false;
        }
        if (j > i) {
            field_len_ += j - i;
            integer_ = integer;
            digits_ = digits;
            last_ = p[j - 1];
        }
        return j;
    }

    void step(unsigned char b) {
        // A broken sequence is reported by the byte that opened it.
        if (!utf8_step(b)) return invalid(need_ > 0 ? lead_ : b);
        csv_step(b);
    }

    void csv_step(unsigned char b) {
        const bool line_break = b == '\n' || b == '\r';
        if (line_break && (b == '\r' || last_ != '\r')) ++line_;
        if (capturing_) {
            if (b > ' ')
                text_ = true;
            else if (b != ' ' && !line_break)
                controls_ = true;
        }
        switch (state_) {
            case FieldStart:
                // Every record starts here.
                if (fresh_ && !line_break) {
                    fresh_ = false;
                    record_line_ = line_;
                }
                if (b == '"') {
                    state_ = Quoted;
                } else if (b == ',') {
                    end_field();
                } else if (line_break) {
                    if (!(b == '\n' && last_ == '\r')) {
                        end_record(b);
                    } else {  // the line feed of a pair
                        ++crlf_ends_;
                        if constexpr (Locate) ends_line(b);
                    }
                } else {
                    keep(b);
                    state_ = Unquoted;
                }
                break;
            case Unquoted:
                if (b == ',') {
                    end_field();
                    state_ = FieldStart;
                } else if (line_break) {
                    end_record(b);
                    state_ = FieldStart;
                } else {
                    keep(b);
                }
                break;
            case Quoted:
                if (b == '"') {
                    state_ = QuoteInQuoted;
                } else {
                    if (line_break) out_.quoted_line_break = true;
                    keep(b);
                }
                break;
            case QuoteInQuoted:
                if (b == '"') {  // a doubled quote stands for one
                    keep(b);
                    state_ = Quoted;
                } else if (b == ',') {
                    end_field();
                    state_ = FieldStart;
                } else if (line_break) {
                    end_record(b);
                    state_ = FieldStart;
                } else {  // text after the closing quote: kept, as readers do
                    keep(b);
                    state_ = Unquoted;
                }
                break;
        }
        last_ = b;
    }

    // Locating: a line break outside quotes, read after the line count took
    // it in.  A carriage return ends its line with the line feed right after
    // it (which then comes here too), or alone: known by the next line break
    // outside quotes, or the end of the file.
    void ends_line(unsigned char b) {
        if (b == '\n' && last_ == '\r') {
            line_ends(LineEnd::CRLF, cr_line_);
            cr_line_ = 0;
            return;
        }
        if (cr_line_ != 0) line_ends(LineEnd::CR, cr_line_);
        cr_line_ = 0;
        if (b == '\r')
            cr_line_ = line_ - 1;
        else
            line_ends(LineEnd::LF, line_ - 1);
    }

    void line_ends(LineEnd end, long long line) {
        if (out_.line_end == LineEnd::None) {
            out_.line_end = end;
            out_.line_end_line = line;
        } else if (end != out_.line_end && out_.other_end_line == 0) {
            out_.other_end = end;
            out_.other_end_line = line;
            stop_ = true;
        }
    }

    void keep(unsigned char b) {
        ++field_len_;
        if (capturing_) {
            field_ += static_cast<char>(b);
        } else if (integer_) {
            if (b >= '0' && b <= '9')
                digits_ = true;
            else if (field_len_ > 1 || (b != '+' && b != '-'))
                integer_ = false;
        }
    }

    void end_field() {
        if (capturing_) {
            fields_.push_back(std::move(field_));
            field_.clear();
        } else if (field_len_ > 0) {
            filled_ = fields_seen_ + 1;
            if (fields_seen_ < out_.integral.size()) {
                out_.valued[fields_seen_] = 1;
                if (!integer_ || !digits_) out_.integral[fields_seen_] = 0;
            }
        }
        ++fields_seen_;
        field_len_ = 0;
        integer_ = true;
        digits_ = false;
    }

    // `b`: the line break that ends the record outside quotes (0 at the end of
    // the file): a line feed alone, or a carriage return, which the line feed
    // of a pair follows.
    void end_record(unsigned char b) {
        cr_ends_ += b == '\r';
        lf_ends_ += b == '\n';
        if constexpr (Locate) {
            if (b != 0) ends_line(b);
        }
        if (capturing_ && !text_) {
            // Blanks alone, or nothing: a line Spark skips above the header
            // when it reads line by line.
            if (out_.blank_line == 0 && (field_len_ > 0 || fields_seen_ > 0)) out_.blank_line = record_line_;
            if (out_.control_line == 0 && controls_) out_.control_line = record_line_;
        } else {
            end_field();
            if (capturing_) {
                out_.header = std::move(fields_);
                out_.header_line = record_line_;
                out_.integral.assign(out_.header.size(), 1);
                out_.valued.assign(out_.header.size(), 0);
                capturing_ = false;
            } else if (filled_ > out_.header.size()) {
                // Readers drop the fields beyond the header, and with them
                // the values they hold (empty ones lose nothing).
                out_.wide_line = record_line_;
                out_.wide_fields = fields_seen_;
                stop_ = true;
            }
        }
        fields_.clear();
        field_.clear();
        field_len_ = 0;
        fields_seen_ = 0;
        filled_ = 0;
        integer_ = true;
        digits_ = false;
        text_ = false;
        controls_ = false;
        fresh_ = true;
    }

    CsvScan &out_;
    State state_ = FieldStart;
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF, lead_ = 0, last_ = 0;
    long long line_ = 1, record_line_ = 1;
    // Line breaks outside quotes: carriage returns, line feeds alone, and the
    // pairs of both.
    size_t cr_ends_ = 0, lf_ends_ = 0, crlf_ends_ = 0;
    long long cr_line_ = 0;  // locating: the line the last carriage return outside quotes ends, until settled
    bool first_ = true;
    bool stop_ = false;      // nothing further can change the scan's report
    bool capturing_ = true;  // reading the header's fields
    bool fresh_ = true;      // no byte of the current record read yet
    bool text_ = false;      // the current record holds more than blanks
    bool controls_ = false;  // the current record holds a control character
    size_t field_len_ = 0, fields_seen_ = 0, filled_ = 0;  // filled_: 1 + the last field holding a byte
    bool integer_ = true, digits_ = false;                 // the current field, read as an integer so far
    std::string field_;
    std::vector<std::string> fields_;
};

// Reads the file through a scanner until it is done; an error number, or 0.
template <bool Locate>
int read_through(const std::string &path, CsvScan &scan) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return errno;
    CsvScanner<Locate> scanner(scan);
    std::vector<unsigned char> buffer(1 << 20);
    size_t got;
    while (!scanner.done() && (got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
        scanner.feed(buffer.data(), got);
    if (std::ferror(file.get())) return errno ? errno : EIO;
    scanner.finish();
    return 0;
}

// Reads the whole input file through the scanner, and a second time up to the
// first line that ends otherwise than the first where lines outside quotes
// end in more than one way and records span lines (the first pass only
// counts line ends); Python's other threads run meanwhile.
CsvScan scan_file(py::handle in_file) {
    std::string path = py::bytes(fsencode(in_file));
    CsvScan scan;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        error = read_through<false>(path, scan);
        if (error == 0 && scan.utf8 && scan.quoted_line_break && scan.mixed_line_ends) {
            CsvScan located;
            error = read_through<true>(path, located);
            scan.line_end = located.line_end;
            scan.line_end_line = located.line_end_line;
            scan.other_end = located.other_end;
            scan.other_end_line = located.other_end_line;
        }
    }
    if (error != 0) fail("Cannot read the input file " + br::str(in_file) + ": " + std::strerror(error));
    return scan;
}

// How the refusals name a line end.
const char *line_end_name(LineEnd end) {
    switch (end) {
        case LineEnd::LF: return "a line feed alone (LF)";
        case LineEnd::CR: return "a carriage return alone (CR)";
        case LineEnd::CRLF: return "a carriage return and a line feed (CRLF)";
        case LineEnd::None: break;
    }
    return "no line break";
}

// The input must be UTF-8 text (Spark would read other bytes as U+FFFD)
// whose lines outside quotes end one way where records span lines (see
// csv_options), whose column names Spark finds where the scan found them,
// with no record wider than them (Spark drops the fields beyond the header,
// and the values of the columns after a comma that was meant as text move
// one column on), naming every column once (Spark would rename a repeated
// name: a, b, a becomes a0, b, a2, comparing names without case).
CsvScan check_input(py::handle in_file) {
    CsvScan scan = scan_file(in_file);
    std::string shown = br::str(in_file);
    if (!scan.utf8) {
        static const char digits[] = "0123456789abcdef";
        std::string byte = {'0', 'x', digits[scan.bad_byte >> 4], digits[scan.bad_byte & 15]};
        fail("The input file " + shown + " is not UTF-8 text: the byte " + byte + " on line " +
             std::to_string(scan.bad_line) + " opens no UTF-8 character; save the file as UTF-8");
    }
    if (scan.quoted_line_break && scan.other_end_line != 0) {
        std::string first = scan.line_end_line == 1 ? "its first line" :
                                                      "line " + std::to_string(scan.line_end_line) +
                                                          " (the first line that ends outside quotes)";
        fail("The input file " + shown + " ends line " + std::to_string(scan.other_end_line) + " with " +
             line_end_name(scan.other_end) + ", where " + first + " ends with " + line_end_name(scan.line_end) +
             "; as quoted values in the file span lines, Spark reads records that end one way only: save the file "
             "with one kind of line end");
    }
    // Spark finds the header past the lines of blanks above it only when it
    // reads line by line, and then past lines of spaces only (its schema
    // inference trims spaces, its reader every control character too).
    // Reading records that span lines, it takes the first line that is not
    // empty, blanks and all.
    long long blank = scan.quoted_line_break ? scan.blank_line : scan.control_line;
    if (blank != 0)
        fail("The input file " + shown + " has a line of blanks alone (line " + std::to_string(blank) +
             ") above its column names (line " + std::to_string(scan.header_line) + "), which Spark would take for " +
             "the header, as " + (scan.quoted_line_break ? "quoted values in the file span lines" :
                                                           "the line holds a tab or another control character") +
             "; delete that line");
    if (scan.wide_line != 0) {
        size_t columns = scan.header.size();
        fail("The input file " + shown + " holds " + std::to_string(scan.wide_fields) + " fields on line " +
             std::to_string(scan.wide_line) + ", more than the " + std::to_string(columns) +
             (columns == 1 ? " column" : " columns") + " its header on line " + std::to_string(scan.header_line) +
             " names; a value that holds a comma must be written in double quotes");
    }
    py::dict seen;
    for (const std::string &field : scan.header) {
        if (field.empty()) continue;  // Spark names it by its position
        py::str name(field);
        py::object key = name.attr("lower")();
        if (seen.contains(key)) {
            py::object first = seen[key];
            std::string also = first.equal(name) ? "" : " (as " + br::repr(first) + " and " + br::repr(name) +
                                                           ": Spark does not tell column names apart by case)";
            fail("The input file " + shown + " names the column " + br::repr(first) + " more than once" + also +
                 "; give every column a name of its own");
        }
        seen[key] = name;
    }
    return scan;
}

// The options of Spark's CSV reader and writer for files as RFC 4180 writes
// them: a doubled quote inside quotes stands for one quote (Spark's default
// escape is a backslash), and values keep their spaces.  Records span lines
// only where a quoted field holds a line break: a file read as one record per
// line splits into parts that Spark reads in parallel, and may end its lines
// any of the three ways.  Reading records that span lines, Spark ends them
// with one line end only, the one it is given.  Left to itself, it would take
// the first line break among the file's first million or so characters,
// inside quotes or not (a line feed when there is none there), and turn that
// line end into a line feed inside quoted values; given the line end of the
// file's lines outside quotes, it keeps every quoted line break as the file
// holds it.  check_input refuses a file whose lines outside quotes end in
// more than one way: no line end given reads it exactly.
py::dict csv_options(const CsvScan &scan) {
    py::dict options;
    options["header"] = "true";
    options["delimiter"] = ",";
    options["quote"] = "\"";
    options["escape"] = "\"";
    options["multiLine"] = scan.quoted_line_break ? "true" : "false";
    if (scan.quoted_line_break)
        options["lineSep"] = scan.line_end == LineEnd::CRLF ? "\r\n" : scan.line_end == LineEnd::CR ? "\r" : "\n";
    return options;
}

// The table as the run trains on it.  The columns that masks of text name are
// read as the text the file holds (a column of digits would be inferred as
// numbers, without their leading zeros), and integers too wide for 64 bits,
// which Spark infers as decimals (up to 38 digits) that the synthesizer does
// not take, as doubles.  `wide` receives the names of the columns of such
// integers, those Spark reads as doubles included (from 39 digits on), which
// the scan tells apart from columns of fractions.  The file is read a second
// time, with the settled schema, only when a type changes.
py::object settle_types(py::handle spark, const std::string &source, py::dict options, py::object df, py::handle config,
                        const CsvScan &scan, std::vector<std::string> &wide) {
    py::set text(api.get().attr("text_columns")(config));
    py::module_ types = py::reinterpret_borrow<py::module_>(spark_types.get());
    py::list schema_fields(df.attr("schema").attr("fields"));
    const bool by_position = schema_fields.size() == scan.integral.size();
    py::list fields;
    bool changed = false;
    for (size_t i = 0; i < schema_fields.size(); ++i) {
        py::handle field = schema_fields[i];
        py::object name = field.attr("name"), type = field.attr("dataType");
        py::object settled = type;
        if (text.contains(name)) {
            if (!py::isinstance(type, types.attr("StringType"))) settled = types.attr("StringType")();
        } else if (py::isinstance(type, types.attr("DecimalType"))) {
            settled = types.attr("DoubleType")();
            wide.push_back(br::str(name));
        } else if (py::isinstance(type, types.attr("DoubleType")) && by_position && scan.valued[i] && scan.integral[i]) {
            wide.push_back(br::str(name));
        }
        changed = changed || !settled.is(type);
        fields.append(types.attr("StructField")(name, settled, py::bool_(true)));
    }
    if (!changed) return df;
    return spark.attr("read").attr("options")(**options).attr("schema")(types.attr("StructType")(fields)).attr("csv")(
        source);
}

// A column name as Spark SQL reads it literally.
std::string quoted_name(const std::string &name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
}

// The synthetic table with its wide integer columns as whole numbers again,
// written out in full at any width: the digits that a double holds (about
// 16), then zeros.
py::object restore_wide(py::object synthetic, const std::vector<std::string> &wide) {
    if (wide.empty()) return synthetic;
    py::handle F = spark_functions.get();
    py::list columns;
    for (py::handle name : synthetic.attr("columns")) {
        py::object column = F.attr("col")(quoted_name(br::str(name)));
        for (const std::string &w : wide) {
            if (w != br::str(name)) continue;
            // Adding zero turns a rounded -0.0 into 0.
            py::object whole = F.attr("round")(column).attr("__add__")(0.0);
            column = F.attr("when")(column.attr("isNotNull")(), F.attr("format_string")("%.0f", whole)).attr("alias")(name);
        }
        columns.append(column);
    }
    return synthetic.attr("select")(*columns);
}

// ------------------------------------------------------------------ a run

// The names Spark gives the files of a CSV output: part files, the _SUCCESS
// marker, and the hidden checksum file of each.
bool is_spark_output(py::handle entry) {
    static const std::string part =
        R"((?:part-\d{5,}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-c\d{3,}\.csv|_SUCCESS))";
    static const py::object *names = new py::object(br::regex(py::str(part + "|\\." + part + "\\.crc")));
    if (br::truthy(entry.attr("is_symlink")()) || !br::truthy(entry.attr("is_file")())) return false;
    return !names->attr("fullmatch")(entry.attr("name")).is_none();
}

// The output is written with Spark's overwrite mode, which deletes what the
// path holds: only an earlier output of this command may be replaced.
void check_output(py::handle out_file, py::handle in_file) {
    py::object path = imp->Path(out_file).attr("absolute")();
    std::string shown = br::str(out_file);
    if (br::truthy(path.attr("is_symlink")()))
        fail("Refusing to write the output to " + shown + ": it is a symbolic link; nothing was deleted");
    if (!br::truthy(path.attr("exists")())) {
        // Spark makes the missing folders, but none under a file.
        for (py::handle parent : path.attr("parents")) {
            if (!br::truthy(parent.attr("exists")())) continue;
            if (!br::truthy(parent.attr("is_dir")()))
                fail("Refusing to write the output to " + shown + ": " + br::str(parent) + " is a file, not a folder");
            break;
        }
        return;
    }
    if (!br::truthy(path.attr("is_dir")()))
        fail("Refusing to overwrite " + shown +
             ": it is a file, and the output is a directory of CSV part files; nothing was deleted");
    py::object input = imp->Path(in_file).attr("resolve")();
    py::object target = path.attr("resolve")();
    if (input.equal(target) || br::truthy(input.attr("is_relative_to")(target)))
        fail("Refusing to overwrite " + shown + ": it holds the input file; nothing was deleted");
    for (py::handle entry : br::builtin("sorted")(path.attr("iterdir")())) {
        if (!is_spark_output(entry))
            fail("Refusing to overwrite " + shown + ": it holds " + br::str(entry.attr("name")) +
                 ", which is not an earlier output of this command (only CSV part files, _SUCCESS and "
                 "checksum files are replaced); nothing was deleted");
    }
}

// "-g" replaces the file it names, which must not be the table it describes.
void check_config_target(py::handle generate, py::handle in_file) {
    py::object path = imp->Path(generate);
    if (br::truthy(path.attr("exists")()) && br::truthy(path.attr("samefile")(in_file)))
        fail("Refusing to write the configuration to " + br::str(generate) + ": it is the input file");
}

// The training workers of a run: each needs a task slot of its own at once.
long long num_workers(py::handle config) {
    if (config.is_none()) return 1;
    return br::clamped_int(config.attr("hyperparameters").attr("num_workers"));
}

// The run's Spark session: a local one with a worker thread for each training
// worker (one, unless the configuration asks for more), unless spark-submit or
// the Spark configuration names a master of its own (whose executors choose
// their own Python).
py::object spark_session(py::handle config) {
    SparkContext.get().attr("_ensure_initialized")();
    py::object master = SparkConf().attr("get")("spark.master", py::none());
    // "local[*]" is what the launcher sets when nothing names a master.
    if (master.is_none() || master.equal(py::str("local[*]")))
        return get_local_spark_session("local[" + std::to_string(num_workers(config)) + "]", APP_NAME);
    return SparkSession.get().attr("builder").attr("appName")(APP_NAME).attr("getOrCreate")();
}

// The tasks a local master runs at once (threads over CPUs per task); 0 for
// any other master, whose capacity only the cluster knows.
long long local_slots(py::handle spark) {
    py::object context = spark.attr("sparkContext");
    std::string master = br::str(context.attr("master"));
    long long threads = 0;
    auto count = [](const std::string &text) -> long long {
        if (text == "*") {
            py::object cpus = cpu_count();
            return cpus.is_none() ? 0 : br::clamped_int(cpus);
        }
        long long value = 0;
        for (char c : text) {
            if (c < '0' || c > '9' || value > 1000000) return 0;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    if (master == "local") {
        threads = 1;
    } else if (master.rfind("local[", 0) == 0 && master.back() == ']') {
        std::string inside = master.substr(6, master.size() - 7);
        threads = count(inside.substr(0, inside.find(',')));
    } else {
        return 0;
    }
    long long per_task = count(br::str(context.attr("getConf")().attr("get")("spark.task.cpus", "1")));
    return per_task > 0 ? threads / per_task : 0;
}

// A training stage of several workers waits until every worker has a slot:
// on a local session too small for it, it would only retry and fail.
void check_slots(py::handle spark, py::handle config) {
    long long workers = num_workers(config);
    long long slots = local_slots(spark);
    if (workers > 1 && slots > 0 && workers > slots)
        fail("hyperparameters.num_workers is " + std::to_string(workers) + ", but the local Spark session (master " +
             br::str(spark.attr("sparkContext").attr("master")) + ") runs only " + std::to_string(slots) +
             " task" + (slots == 1 ? "" : "s") + " at once; training needs a slot for every worker");
}

// Whether Spark reads a path as written: its reader expands glob patterns
// ([ ] { } * ? and the escape \), and a ':' in a name breaks its paths.
bool read_literally(const std::string &path) {
    return path.find_first_of("[]{}*?\\:") == std::string::npos;
}

// Reads the CSV file, writes the configuration (-g) or trains and writes the
// synthetic copy (-o).  `source` is the path Spark reads.
void synthesize_from(py::handle spark, const std::string &source, py::handle args, py::handle config,
                     const CsvScan &scan) {
    py::object in_file = args.attr("in_file"), out_file = args.attr("out_file"), generate = args.attr("generate");
    py::dict options = csv_options(scan);
    py::dict inferring = options.attr("copy")();
    inferring["inferSchema"] = "true";
    py::object df = spark.attr("read").attr("options")(**inferring).attr("csv")(source);
    if (!generate.is_none()) {
        save_config(generate, df);
        return;
    }
    if (py::len(df.attr("head")(1)) == 0) fail("The input file " + br::str(in_file) + " holds no rows to learn from");
    auto mismatch = [&](py::error_already_set &e) {
        fail(config_source(args) + " does not fit the input file " + br::str(in_file) + ": " + describe(e.value()),
             e.value());
    };
    try {
        api.get().attr("check_masks")(config, df.attr("columns"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        mismatch(e);
    }
    std::vector<std::string> wide;
    df = settle_types(spark, source, options, df, config, scan, wide);
    // The row count (with several workers) and the masked values, checked
    // before training, which would otherwise fail on them once started.
    for (const char *check : {"check_rows_for_workers", "check_masked_values"}) {
        try {
            api.get().attr(check)(df, config);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            mismatch(e);
        }
    }
    py::object synthesizer = api.get().attr("train")(df, config);
    py::object synthetic = api.get().attr("generate")(synthesizer, config, py::arg("spark") = spark);
    // Values are written as they are: quotes doubled inside quotes, spaces kept.
    py::dict writing;
    writing["header"] = true;
    writing["quote"] = "\"";
    writing["escape"] = "\"";
    writing["ignoreLeadingWhiteSpace"] = false;
    writing["ignoreTrailingWhiteSpace"] = false;
    restore_wide(synthetic, wide).attr("write").attr("csv")(br::str(out_file.attr("absolute")()),
                                                            py::arg("mode") = "overwrite", **writing);
}

// Runs `synthesize_from` on the input file, through a link of a plain name in
// a private temporary folder where Spark would not read the name as written:
// the file named is the file read.  The link lives until the run ends, as
// Spark reads the file again for every pass.
void synthesize_with_input(py::handle spark, py::handle args, py::handle config, const CsvScan &scan) {
    py::object source = imp->Path(args.attr("in_file")).attr("absolute")();
    std::string text = br::str(source);
    if (read_literally(text)) return synthesize_from(spark, text, args, config, scan);
    py::object folder = TemporaryDirectory(py::arg("prefix") = "synthesize-");
    br::with_context(folder, [&]() {
        std::string suffix;
        for (py::handle part : source.attr("suffixes")) suffix += br::str(part);
        if (!read_literally(suffix) || suffix.find(' ') != std::string::npos) suffix.clear();
        py::object link = imp->Path(folder.attr("name")).attr("joinpath")("input" + suffix);
        link.attr("symlink_to")(source.attr("resolve")());
        synthesize_from(spark, br::str(link), args, config, scan);
    });
}

void run(py::handle args) {
    py::object in_file = args.attr("in_file"), out_file = args.attr("out_file"), generate = args.attr("generate");
    if (!br::truthy(in_file.attr("exists")())) fail("Input file not found: " + br::str(in_file));
    py::object config = py::none();
    if (generate.is_none()) {
        if (out_file.is_none()) fail("Please specify an output file with -o/--out-file");
        check_output(out_file, in_file);
        config = load_config(args);
    } else {
        check_config_target(generate, in_file);
    }
    const CsvScan scan = check_input(in_file);
    py::object spark = spark_session(config);
    br::with_context(spark, [&]() {
        check_slots(spark, config);
        synthesize_with_input(spark, args, config, scan);
    });
}

py::object synthesize(const br::Args &, const py::object &parse) {
    py::object args = parse();
    try {
        run(args);
    } catch (py::error_already_set &e) {
        if (!e.matches(imp->CommandLineError)) throw;
        imp->print(std::string(PROG) + ": error: " + br::str(e.value()), py::arg("file") = imp->sys.attr("stderr"));
        PyErr_SetObject(PyExc_SystemExit, py::int_(USAGE_STATUS).ptr());
        throw py::error_already_set();
    }
    return py::none();
}

}  // namespace

VANTOREL_MODULE(consolerunner, m) {
    br::Module mod(m);
    imp = new Imports{
        py::module_::import("argparse"),
        py::module_::import("pathlib").attr("Path"),
        py::module_::import("yaml"),
        py::module_::import("vantorel3.schema").attr("SynthesizerConfig"),
        br::builtin("print"),
        py::module_::import("sys"),
        py::object(),
    };
    m.attr("SynthesizerConfig") = imp->SynthesizerConfig;

    br::ClassBuilder error(mod, "CommandLineError", py::make_tuple(br::builtin("ValueError")));
    error.doc("A mistake on the command line: reported as one line on standard error, exit status 2.");
    imp->CommandLineError = error.build();

    py::object on_error = mod.def("_usage_error", {"message"}, usage_error,
                                  "Reports a bad command line in one line on standard error and exits with status 2.");
    py::object parse = mod.def(
        "parse_args", {}, [on_error](const br::Args &a) -> py::object { return parse_args(a, on_error); },
        "Parses the process's command line into the arguments of one run.");
    mod.def("get_config", {"args"}, get_config,
            "The run's SynthesizerConfig: the -c file (UTF-8 YAML, safe loader) validated, or the defaults,\n"
            "with -e, -bs and -n applied when given. A file that cannot be read or is not a valid\n"
            "configuration raises CommandLineError naming the file and the problem.");
    mod.def("generate_config_and_save", {"out_file", br::arg("df").def_none()}, generate_config_and_save,
            "Writes the default configuration for `df` (without one, the settings that do not depend on a\n"
            "table) to `out_file` as UTF-8 YAML and confirms on standard output.");
    mod.def(
        "synthesize", {}, [parse](const br::Args &a) -> py::object { return synthesize(a, parse); },
        "Runs the `synthesize` command: writes a default configuration (-g) or trains on the CSV file\n"
        "and writes a synthetic copy (-o).");
}
