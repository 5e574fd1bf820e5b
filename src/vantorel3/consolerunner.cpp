// The `synthesize` command line: reads a CSV file into a Spark session and
// either writes a default YAML configuration for it ("-g") or trains a
// synthesizer on it and writes a synthetic copy as a directory of CSV part
// files ("-o").  Mistakes on the command line (a missing input, an unreadable
// or invalid configuration, a bad number, an output path that holds other
// files) end the run with one line on standard error and exit status 2.
#include <vantorel/bridge.hpp>

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object argparse, Path, yaml, api, SynthesizerConfig, SparkSession, SparkContext, SparkConf,
        get_local_spark_session, print, sys, CommandLineError;
};
Imports *imp = nullptr;  // set once by the module's init, kept for the life of the process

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

py::object load_config(py::handle args) {
    py::object path = args.attr("config");
    py::object content = py::none();
    std::string where = path.is_none() ? "The default configuration" : "The configuration file " + br::str(path);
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
        config = imp->api.attr("load_and_validate_config")(content);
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
    return config;
}

void save_config(py::handle out_file, py::handle df) {
    py::object value = imp->api.attr("generate_default_config")(df);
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

// ------------------------------------------------------------------ a run

bool is_spark_output(py::handle entry) {
    std::string name = br::str(entry.attr("name"));
    if (br::truthy(entry.attr("is_symlink")()) || !br::truthy(entry.attr("is_file")())) return false;
    auto ends_with = [&](const std::string &tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return name.rfind("part-", 0) == 0 || name == "_SUCCESS" || (name.rfind(".", 0) == 0 && ends_with(".crc"));
}

// The output is written with Spark's overwrite mode, which deletes what the
// path holds: only an earlier output of this command may be replaced.
void check_output(py::handle out_file, py::handle in_file) {
    py::object path = imp->Path(out_file).attr("absolute")();
    std::string shown = br::str(out_file);
    if (br::truthy(path.attr("is_symlink")()))
        fail("Refusing to write the output to " + shown + ": it is a symbolic link; nothing was deleted");
    if (!br::truthy(path.attr("exists")())) return;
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

// The run's Spark session: a local one with one worker thread, unless
// spark-submit or the Spark configuration names a master of its own (whose
// executors choose their own Python).
py::object spark_session() {
    imp->SparkContext.attr("_ensure_initialized")();
    py::object master = imp->SparkConf().attr("get")("spark.master", py::none());
    // "local[*]" is what the launcher sets when nothing names a master.
    if (master.is_none() || master.equal(py::str("local[*]")))
        return imp->get_local_spark_session("local[1]", APP_NAME);
    return imp->SparkSession.attr("builder").attr("appName")(APP_NAME).attr("getOrCreate")();
}

void run(py::handle args) {
    py::object in_file = args.attr("in_file"), out_file = args.attr("out_file"), generate = args.attr("generate");
    if (!br::truthy(in_file.attr("exists")())) fail("Input file not found: " + br::str(in_file));
    py::object config = py::none();
    if (generate.is_none()) {
        if (out_file.is_none()) fail("Please specify an output file with -o/--out-file");
        check_output(out_file, in_file);
        config = load_config(args);
    }
    py::object spark = spark_session();
    br::with_context(spark, [&]() {
        py::dict options;
        options["header"] = "true";
        options["delimiter"] = ",";
        options["inferschema"] = "true";
        py::object df =
            spark.attr("read").attr("options")(**options).attr("csv")(br::str(in_file.attr("absolute")()));
        if (!generate.is_none()) {
            save_config(generate, df);
            return;
        }
        if (py::len(df.attr("head")(1)) == 0) fail("The input file " + br::str(in_file) + " holds no rows to learn from");
        py::object synthesizer = imp->api.attr("train")(df, config);
        py::object synthetic = imp->api.attr("generate")(synthesizer, config, py::arg("spark") = spark);
        synthetic.attr("write").attr("csv")(br::str(out_file.attr("absolute")()), py::arg("mode") = "overwrite",
                                            py::arg("header") = true);
    });
}

py::object synthesize(const br::Args &, const py::object &parse) {
    py::object args = parse();
    try {
        run(args);
    } catch (py::error_already_set &e) {
        if (!e.matches(imp->CommandLineError)) throw;
        imp->print(std::string(PROG) + ": error: " + br::str(e.value()),
                                    py::arg("file") = imp->sys.attr("stderr"));
        PyErr_SetObject(PyExc_SystemExit, py::int_(USAGE_STATUS).ptr());
        throw py::error_already_set();
    }
    return py::none();
}

}  // namespace

VANTOREL_MODULE(consolerunner, m) {
    br::Module mod(m);
    py::module_ pyspark_sql = py::module_::import("pyspark.sql");
    py::module_ pyspark = py::module_::import("pyspark");
    imp = new Imports{
        py::module_::import("argparse"),
        py::module_::import("pathlib").attr("Path"),
        py::module_::import("yaml"),
        py::module_::import("vantorel3.api"),
        py::module_::import("vantorel3.schema").attr("SynthesizerConfig"),
        pyspark_sql.attr("SparkSession"),
        pyspark.attr("SparkContext"),
        pyspark.attr("SparkConf"),
        py::module_::import("vantorel3.utils.localspark").attr("get_local_spark_session"),
        br::builtin("print"),
        py::module_::import("sys"),
        py::object(),
    };
    m.attr("api") = imp->api;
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
            "Writes the default configuration for `df` to `out_file` as UTF-8 YAML and confirms on\n"
            "standard output.");
    mod.def(
        "synthesize", {}, [parse](const br::Args &a) -> py::object { return synthesize(a, parse); },
        "Runs the `synthesize` command: writes a default configuration (-g) or trains on the CSV file\n"
        "and writes a synthetic copy (-o).");
}
