"""The `synthesize` command line and the programmatic interface behind it.

Everything that would start a Spark session runs in a subprocess: the command
stops its session at the end, and in this process that would be the tests' own."""
import csv
import json
import os
import random
import re
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pydantic
import pytest
import yaml

from vantorel3 import api
from vantorel3.consolerunner import CommandLineError, generate_config_and_save, get_config, parse_args, synthesize
from vantorel3.schema import SynthesizerConfig

# A part file name as Spark writes it.
PART = "part-00000-7eebec76-d7bf-4778-a40f-cbfa0c721a3b-c000.csv"


def run_in_process(monkeypatch, capsys, *argv):
    """Runs the command in this process; returns (exit status, stdout, stderr)."""
    monkeypatch.setattr(sys, "argv", ["synthesize", *map(str, argv)])
    try:
        synthesize()
        status = 0
    except SystemExit as done:
        status = done.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def csv_file(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("a,b\n1,x\n2,y\n")
    return path


# ------------------------------------------------------------------ arguments and configuration


def test_help_describes_every_option(monkeypatch, capsys):
    status, out, _ = run_in_process(monkeypatch, capsys, "--help")
    assert status == 0
    for text in [
        "usage: synthesize",
        "Create a synthetic copy of a given csv file.",
        "The path to the target input file.",
        "-o out_file, --out-file out_file",
        "-g generate.yaml, --generate-config generate.yaml",
        "-c config.yaml, --config config.yaml",
        "-n num_rows, --num-rows num_rows",
        "-e epochs, --epochs epochs",
        "-bs batch_size, --batch-size batch_size",
        "(default: 400)",
        "(default: 1024)",
    ]:
        assert text in out
    assert "default: None, same" in " ".join(out.split())
    assert "directory of CSV part files" in " ".join(out.split())


def test_arguments_are_paths_and_integers(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["synthesize", "in.csv", "-o", "out", "-c", "c.yaml", "-n", "5", "-bs", "0"])
    args = parse_args()
    assert (args.in_file, args.out_file, args.config, args.generate) == (Path("in.csv"), Path("out"), Path("c.yaml"), None)
    assert (args.n, args.e, args.bs) == (5, None, 0)


@pytest.mark.parametrize(
    "text, argv, expected",
    [
        (None, [], (400, 1024, None)),
        ("", [], (400, 1024, None)),  # an empty file is no file
        ("hyperparameters: {epochs: 3, batch_size: 16}\ngenerate: {num_rows: 7}\n", [], (3, 16, 7)),
        ("hyperparameters: {epochs: 3, batch_size: 16}\ngenerate: {num_rows: 7}\n", ["-e", "1"], (1, 16, 7)),
        ("hyperparameters: {epochs: 3}\n", ["-e", "5", "-bs", "8", "-n", "9"], (5, 8, 9)),
        ("# épreuve\ngenerate: {num_rows: 2}\n", [], (400, 1024, 2)),  # read as UTF-8
    ],
)
def test_config_file_then_the_options_that_were_given(tmp_path, monkeypatch, text, argv, expected):
    extra = []
    if text is not None:
        (tmp_path / "c.yaml").write_bytes(text.encode("utf-8"))
        extra = ["-c", str(tmp_path / "c.yaml")]
    monkeypatch.setattr(sys, "argv", ["synthesize", "in.csv", *extra, *argv])
    config = get_config(parse_args())
    assert isinstance(config, SynthesizerConfig)
    assert (config.hyperparameters.epochs, config.hyperparameters.batch_size, config.generate.num_rows) == expected


@pytest.mark.parametrize(
    "content, argv, message",
    [
        (None, ["-c", "{dir}/absent.yaml"], "Cannot read the configuration file .*absent.yaml: No such file"),
        (b"hyperparameters: {epochs: [1}\n", [], r"c.yaml is not valid YAML: .*\(line 1, column \d+\)"),
        (b"\xff\xfe", [], "c.yaml is not UTF-8 text"),
        (b"!!python/object/apply:os.system ['echo unsafe']\n", [], "c.yaml is not valid YAML: could not determine"),
        (b"- 1\n", [], "c.yaml is not a valid configuration: .*mapping of sections, got list"),
        (b"hyperparameters: {epochs: 1.5}\n", [], r"hyperparameters\.epochs: value is not a valid integer"),
        (b"hyperparameter: {epochs: 1}\n", [], "hyperparameter: extra fields not permitted"),
        (b"train: {num_quantile: 5}\n", [], r"train\.num_quantile: extra fields not permitted"),
        (b"hyperparameters: {epochs: 0}\n", [], r"hyperparameters\.epochs: ensure this value is greater than or equal to 1"),
        (None, ["-e", "0"], "argument -e/--epochs: ensure this value is greater than or equal to 1"),
        (None, ["-n", "0"], "argument -n/--num-rows: ensure this value is greater than or equal to 1"),
        (None, ["-bs", "-2"], "argument -bs/--batch-size: ensure this value is greater than or equal to 1"),
        # Masks are built when the file is read, not once Spark has read the table.
        (b"train: {masks: {type: RedactionMask, columns: [a]}}\n", [],
         r"train\.masks: the mask configuration must be a list of mask entries, got dict"),
        (b"train: {masks: [{type: NoSuchMask, columns: [a]}]}\n", [],
         r"train\.masks: mask entry 0: unknown mask type 'NoSuchMask' \(the mask types are BucketingMask, "),
        (b"train: {masks: [{type: RedactionMask, columns: [a], kwargs: {portio: 0.5}}]}\n", [],
         r"train\.masks: mask entry 0 \(RedactionMask\): portio: extra fields not permitted"),
        (b"train: {masks: [{type: RedactionMask, kwargs: {portion: 0.5}}]}\n", [],
         r"train\.masks: mask entry 0 \(RedactionMask\) has no 'columns'"),
    ],
)
def test_configuration_errors_name_the_file_or_option(tmp_path, monkeypatch, content, argv, message):
    extra = []
    if content is not None:
        (tmp_path / "c.yaml").write_bytes(content)
        extra = ["-c", str(tmp_path / "c.yaml")]
    argv = [a.format(dir=tmp_path) for a in argv]
    monkeypatch.setattr(sys, "argv", ["synthesize", "in.csv", *extra, *argv])
    with pytest.raises(CommandLineError, match=message) as caught:
        get_config(parse_args())
    assert isinstance(caught.value, ValueError) and "\n" not in str(caught.value)


# ------------------------------------------------------------------ mistakes end the run in one line


@pytest.mark.parametrize(
    "argv, message",
    [
        (["{dir}/absent.csv", "-o", "{dir}/out"], "Input file not found: .*absent.csv"),
        (["{csv}"], "Please specify an output file with -o/--out-file"),
        (["{csv}", "-o", "{dir}/out", "-e", "many"], "argument -e/--epochs: invalid int value: 'many'"),
        (["-o", "{dir}/out"], "the following arguments are required: in_file"),
        (["{csv}", "-o", "{csv}"], "Refusing to overwrite .*in.csv: it is a file"),
        (["{csv}", "-o", "{csv}/out"], "Refusing to write the output to .*in.csv/out: .*in.csv is a file, not a"),
        (["{csv}", "-g", "{csv}"], "Refusing to write the configuration to .*in.csv: it is the input file"),
        (["{csv}", "-o", "{dir}/mixed"], "Refusing to overwrite .*mixed: it holds part-two-of-my-thesis.docx,"),
        (["{csv}", "-o", "{dir}/nested"], "Refusing to overwrite .*nested: it holds sub,"),
        (["{csv}", "-o", "{dir}/link"], "link: it is a symbolic link"),
        (["{csv}", "-o", "{dir}"], "it holds the input file"),
        (["{csv}", "-o", "{dir}/out", "-c", "{dir}/absent.yaml"], "Cannot read the configuration file"),
    ],
)
def test_command_line_mistakes_print_one_line_and_exit_2(tmp_path, csv_file, monkeypatch, capsys, argv, message):
    spark_output = tmp_path / "mixed"
    spark_output.mkdir()
    kept = [PART, "_SUCCESS", f".{PART}.crc", "._SUCCESS.crc", "part-two-of-my-thesis.docx"]
    for name in kept:
        (spark_output / name).write_text("kept")
    (tmp_path / "nested").mkdir()
    (tmp_path / "nested" / "sub").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "nested")

    argv = [a.format(dir=tmp_path, csv=csv_file) for a in argv]
    status, out, err = run_in_process(monkeypatch, capsys, *argv)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("synthesize: error: ")
    assert re.search(message, err)
    # Nothing was deleted or overwritten.
    assert sorted(p.name for p in spark_output.iterdir()) == sorted(kept)
    assert (tmp_path / "nested" / "sub").is_dir() and csv_file.read_text() == "a,b\n1,x\n2,y\n"


# ------------------------------------------------------------------ the programmatic interface


def test_load_and_validate_config():
    assert api.load_and_validate_config(None) == SynthesizerConfig()
    config = api.load_and_validate_config({"generate": {"num_rows": 3, "seed": 5}, "train": {"masks": []}})
    assert (config.generate.num_rows, config.generate.seed, config.hyperparameters.epochs) == (3, 5, 400)
    with pytest.raises(TypeError, match="mapping of sections, got str"):
        api.load_and_validate_config("epochs: 3")
    with pytest.raises(pydantic.ValidationError):
        api.load_and_validate_config({"hyperparameters": {"num_workers": 0}})
    with pytest.raises(pydantic.ValidationError):
        api.load_and_validate_config({"hyperparameters": {"verbose": True}})


def test_default_config_fits_the_table_and_round_trips_through_yaml():
    small = api.generate_default_config(pd.DataFrame({"a": range(300)}))
    assert small["generate"]["num_rows"] == 300 and small["hyperparameters"]["batch_size"] == 300
    large = api.generate_default_config(pd.DataFrame({"a": range(5000)}))
    assert large["hyperparameters"]["batch_size"] == 1024
    text = yaml.dump(large)
    assert api.load_and_validate_config(yaml.safe_load(text)) == api.load_and_validate_config(large)


def test_the_default_configuration_without_a_table(tmp_path, capsys):
    generate_config_and_save(tmp_path / "d.yaml")
    written = yaml.safe_load((tmp_path / "d.yaml").read_text(encoding="utf-8"))
    assert written["generate"]["num_rows"] is None and written["hyperparameters"]["batch_size"] == 1024
    assert api.load_and_validate_config(written) == SynthesizerConfig(train={"masks": []})
    assert capsys.readouterr().out == f"YAML config written to {tmp_path / 'd.yaml'}\n"


def test_the_rows_are_counted_against_the_workers_only_when_several_train():
    class Uncounted:
        def count(self):
            raise AssertionError("a table trained on one worker is not counted")

    api.check_rows_for_workers(Uncounted(), SynthesizerConfig())
    two = SynthesizerConfig(hyperparameters={"num_workers": 2, "batch_size": 16})
    api.check_rows_for_workers(pd.DataFrame({"a": range(16)}), two)
    with pytest.raises(ValueError) as refused:
        api.check_rows_for_workers(pd.DataFrame({"a": range(15)}), two)
    assert str(refused.value) == ("hyperparameters.num_workers: The table has 15 rows, too few for 2 workers, which "
                                  "need at least 8 rows each (16 in all); train with fewer workers")


@pytest.mark.parametrize(
    "entry, column",
    [
        ({"type": "RedactionMask", "columns": ["a", "zz"]}, "zz"),
        ({"type": "DateShiftMask", "columns": ["t"], "kwargs": {"maintain_diff": True, "entity_col": "who"}}, "who"),
    ],
)
def test_masks_are_checked_against_the_columns_of_the_table(entry, column):
    config = api.load_and_validate_config({"train": {"masks": [entry]}})
    state = random.getstate()  # building a date-shift mask reseeds the generator; a check does not
    message = rf"train\.masks: mask entry 0 \(\w+\) names the column '{column}', which the table does not have"
    with pytest.raises(ValueError, match=message):
        api.check_masks(config, ["a", "t"])
    api.check_masks(config, ["a", "t", column])
    assert random.getstate() == state


# ------------------------------------------------------------------ whole runs, in subprocesses

# The installed command, as the set-up makes it beside the interpreter.
SYNTHESIZE = Path(sys.executable).with_name("synthesize")
QUIET = {**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"}


def run_command(cwd, *argv):
    done = subprocess.run(
        [str(SYNTHESIZE), *map(str, argv)], cwd=cwd, capture_output=True, text=True, timeout=600, env=QUIET
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


# Runs the command once per argument list in one process, with training
# replaced by a report of the Spark session it would train in; prints one JSON
# line per run: exit status, standard error, that session's master, and
# whether the run's session was stopped.
RUNS = """
import contextlib, io, json, sys
from pyspark import SparkContext
from vantorel3 import api
from vantorel3.consolerunner import synthesize

class Trains(Exception):
    pass

def report_session(df, config):
    raise Trains(SparkContext._active_spark_context.master)

api.train = report_session
for argv in json.loads(sys.argv[1]):
    sys.argv = ["synthesize", *argv]
    err, status, master = io.StringIO(), 0, None
    with contextlib.redirect_stderr(err):
        try:
            synthesize()
        except SystemExit as done:
            status = done.code
        except Trains as trains:
            status, master = "trains", str(trains)
    stopped = SparkContext._active_spark_context is None
    print(json.dumps({"status": status, "err": err.getvalue(), "master": master, "stopped": stopped}))
"""


def run_many(cwd, runs, **env):
    return run_many_with_output(cwd, runs, **env)[0]


def run_many_with_output(cwd, runs, **env):
    """The runs' results, and the process's whole output (Spark's own lines included)."""
    done = subprocess.run(
        [sys.executable, "-c", RUNS, json.dumps(runs)], cwd=cwd, capture_output=True, text=True, timeout=300,
        env={**QUIET, **env},
    )
    assert done.returncode == 0, done.stderr[-3000:]
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert len(results) == len(runs)
    return results, done.stdout + done.stderr


def test_help_answers_without_loading_tensorflow():
    done = subprocess.run([str(SYNTHESIZE), "--help"], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPROFILEIMPORTTIME": "1"})
    assert done.returncode == 0 and done.stdout.startswith("usage: synthesize")
    imported = {line.rsplit("|", 1)[-1].strip() for line in done.stderr.splitlines()}
    assert "vantorel3.consolerunner" in imported
    assert not {"tensorflow", "pyspark", "vantorel3.api"} & imported


def test_failures_in_the_spark_run_end_in_one_line_and_stop_the_session(tmp_path):
    (tmp_path / "empty.csv").write_text("")
    (tmp_path / "header.csv").write_text("a,b\n")
    (tmp_path / "in.csv").write_text("a,b\n1,x\n2,y\n")
    (tmp_path / "folder").mkdir()
    (tmp_path / "masks.yaml").write_text("train: {masks: [{type: RedactionMask, columns: [a, zz]}]}\n")
    (tmp_path / "workers.yaml").write_text("hyperparameters: {num_workers: 2}\n")
    (tmp_path / "sixteen.csv").write_text("a,b\n" + "1,x\n" * 16)  # 8 rows for each worker
    cases = [
        (["empty.csv", "-o", "out"], "The input file empty.csv holds no rows to learn from"),
        (["header.csv", "-o", "out"], "The input file header.csv holds no rows to learn from"),
        (["in.csv", "-g", "folder"], "Cannot write the configuration file folder: Is a directory"),
        (["in.csv", "-g", "missing/g.yaml"], "Cannot write the configuration file missing/g.yaml: No such file"),
        (["in.csv", "-c", "masks.yaml", "-o", "out"],
         "The configuration file masks.yaml does not fit the input file in.csv: train.masks: mask entry 0 "
         "(RedactionMask) names the column 'zz', which the table does not have"),
        # The local session has a task slot for every training worker.
        (["sixteen.csv", "-c", "workers.yaml", "-o", "out"], "local[2]"),
        (["in.csv", "-o", "out"], "local[1]"),
    ]
    results = run_many(tmp_path, [argv for argv, _ in cases])
    assert len(results) == len(cases)
    for (argv, expected), result in zip(cases, results):
        assert result["stopped"], argv
        if result["status"] == "trains":
            assert result["master"] == expected, argv
        else:
            assert result["status"] == 2 and result["err"].count("\n") == 1, (argv, result)
            assert result["err"].startswith(f"synthesize: error: {expected}"), (argv, result)
    assert not (tmp_path / "out").exists() and not (tmp_path / "missing").exists()

    # A master named outside the command (spark-submit, say) is kept: too few slots are refused at once.
    (result,) = run_many(tmp_path, [["in.csv", "-c", "workers.yaml", "-o", "out"]],
                         PYSPARK_SUBMIT_ARGS="--master local[1] pyspark-shell")
    assert result["status"] == 2 and result["stopped"]
    assert result["err"] == (
        "synthesize: error: hyperparameters.num_workers is 2, but the local Spark session (master local[1]) "
        "runs only 1 task at once; training needs a slot for every worker\n"
    )


def test_the_file_named_is_the_file_read(tmp_path):
    # Every name holds a different number of rows; its neighbours match it as a pattern.
    names = ["export[1].csv", "a*.csv", "a?.csv", "a:b.csv", "with space.csv", "{x,y}.csv", "back\\slash.csv"]
    for rows, name in enumerate(names, start=1):
        (tmp_path / name).write_text("v\n" + "1\n" * rows)
    for decoy in ["export1.csv", "ab.csv", "x.csv"]:
        (tmp_path / decoy).write_text("v\n" + "1\n" * 20)
    results = run_many(tmp_path, [[name, "-g", f"g{i}.yaml"] for i, name in enumerate(names)])
    assert [r["status"] for r in results] == [0] * len(names)
    for rows, name in enumerate(names, start=1):
        written = yaml.safe_load((tmp_path / f"g{rows - 1}.yaml").read_text(encoding="utf-8"))
        assert written["generate"]["num_rows"] == rows, name
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("g")) == sorted(
        names + ["export1.csv", "ab.csv", "x.csv"]
    )


def read_output(folder):
    parts = sorted(folder.glob("part-*.csv"))
    assert parts and all(p.name.startswith("part-") for p in parts)
    return pd.concat([pd.read_csv(p) for p in parts], ignore_index=True)


def test_the_example_table_from_csv_to_a_synthetic_copy(tmp_path):
    from vantorel_datasets import tables

    real = tables.mixed.load()
    real.to_csv(tmp_path / "in.csv", index=False)

    # -g with -o writes only the configuration; the confirmation shows the path as given.
    out = run_command(tmp_path, "in.csv", "-g", "g.yaml", "-o", "out")
    assert "YAML config written to g.yaml" in out.splitlines()
    assert not (tmp_path / "out").exists()
    written = yaml.safe_load((tmp_path / "g.yaml").read_text(encoding="utf-8"))
    assert written["generate"]["num_rows"] == len(real)

    # -c reads it back (with fewer steps, to keep the test short); the options override it.
    # An earlier output in the way is replaced as a whole.
    written["hyperparameters"]["steps_per_epoch"] = 5
    (tmp_path / "g.yaml").write_text(yaml.dump(written), encoding="utf-8")
    (tmp_path / "out").mkdir()
    for name in [PART, "_SUCCESS", f".{PART}.crc"]:
        (tmp_path / "out" / name).write_text("x\n1\n")
    run_command(tmp_path, "in.csv", "-c", "g.yaml", "-o", "out", "-e", "1", "-bs", "8", "-n", "20")
    synthetic = read_output(tmp_path / "out")
    assert not (tmp_path / "out" / PART).exists()
    assert list(synthetic.columns) == list(real.columns) and len(synthetic) == 20
    assert set(synthetic["gender"].dropna()) <= set(real["gender"])


def write_people(path, rows):
    write_csv(path, ["age", "colour", "score"],
              [[20 + i % 37, ["red", "green", "blue"][i % 3], round(0.5 * i, 1)] for i in range(rows)])


def test_a_table_too_small_for_the_workers_is_refused_before_training(tmp_path):
    for rows in [15, 16, 30]:
        write_people(tmp_path / f"rows{rows}.csv", rows)
    (tmp_path / "w.yaml").write_text("hyperparameters: {num_workers: 2, batch_size: 32}\n")
    (tmp_path / "w16.yaml").write_text("hyperparameters: {num_workers: 2, batch_size: 16}\n")
    cases = [
        (["rows15.csv", "-c", "w.yaml", "-o", "out"],
         "synthesize: error: The configuration file w.yaml does not fit the input file rows15.csv: "
         "hyperparameters.num_workers: The table has 15 rows, too few for 2 workers, which need at least 8 rows "
         "each (16 in all); train with fewer workers\n"),
        (["rows15.csv", "-c", "w16.yaml", "-bs", "64", "-o", "out"],
         "synthesize: error: The configuration file w16.yaml does not fit the input file rows15.csv: "
         "hyperparameters.num_workers: The table has 15 rows, too few for 2 workers"),
        # Enough rows for two workers: the batch size is lowered when training starts.
        (["rows16.csv", "-c", "w16.yaml", "-o", "out"], None),
        (["rows30.csv", "-c", "w.yaml", "-o", "out"], None),
    ]
    results = run_many(tmp_path, [argv for argv, _ in cases])
    for (argv, expected), result in zip(cases, results):
        assert result["stopped"], argv
        if expected is None:
            assert (result["status"], result["master"]) == ("trains", "local[2]"), (argv, result)
        else:
            assert result["status"] == 2 and result["err"].count("\n") == 1, (argv, result)
            assert result["err"].startswith(expected), (argv, result)
    assert not (tmp_path / "out").exists()


@pytest.mark.tf_cluster
def test_thirty_rows_train_on_two_workers_with_a_lowered_batch(tmp_path):
    write_people(tmp_path / "in.csv", 30)
    (tmp_path / "c.yaml").write_text(
        "hyperparameters: {num_workers: 2, batch_size: 32, epochs: 1, steps_per_epoch: 2, verbose: 0}\n")
    done = subprocess.run([str(SYNTHESIZE), "in.csv", "-c", "c.yaml", "-o", "out"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600, env=QUIET)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Batch size (32) is larger than the 30 rows that 2 workers share evenly in the dataset " \
           "(15 rows per worker). Setting batch_size to 30 (15 per worker)." in done.stderr
    synthetic = read_output(tmp_path / "out")
    assert list(synthetic.columns) == ["age", "colour", "score"] and len(synthetic) == 30
    assert set(synthetic["colour"].dropna()) <= {"red", "green", "blue"}


# ------------------------------------------------------------------ CSV files as they are written


def write_csv(path, header, rows, encoding="utf-8"):
    with open(path, "w", newline="", encoding=encoding) as file:
        writer = csv.writer(file)
        writer.writerow(header)
        writer.writerows(rows)


def read_csv_exactly(folder):
    """The output's header and rows, read with Python's own CSV reader."""
    header, rows = None, []
    for part in sorted(folder.glob("part-*.csv")):
        with open(part, newline="", encoding="utf-8") as file:
            records = list(csv.reader(file))
        header = header or records[0]
        assert records[0] == header
        rows += records[1:]
    return header, rows


FPE_KEY, FPE_TWEAK = "2DE79D232DF5585D68CE47882AE256D6", "CBD09280979564"


def test_a_csv_with_quoted_line_breaks_quotes_spaces_digits_and_wide_integers(tmp_path):
    rng = random.Random(7)
    names = [f"{rng.choice(['Ann', 'Bo', 'Cy', 'Di'])} {rng.choice(['Lee', 'Moe', 'Ng'])}-{i}" for i in range(80)]
    rows = []
    for i in range(80):
        rows.append([
            i,
            f"{rng.randint(100, 999)}-{rng.randint(10, 99)}-{rng.randint(1000, 9999)}",  # ssn, hashed
            "called\r\nback\nlater" if i % 4 == 0 else f"note {i % 3}",                  # quoted line breaks
            'He said "hi"' if i % 2 else 'say "x", twice',                              # doubled quotes, a comma
            f"  padded {i % 3}  ",                                                       # spaces kept
            98765432109876543210 + 1000 * i,                                             # wider than 64 bits
            10**38 - 1 - i,                                                              # just below 10^38
            -(10**45) - 10**30 * i,                                                      # 46 digits: read as doubles
            f"0{rng.randint(1000, 9999)}",                                               # digits: text, kept
            names[i],                                                                    # encrypted, format kept
        ])
    header = ["id", "ssn", "note", "said", "pad", "big", "near", "huge", "zip", "name"]
    write_csv(tmp_path / "in.csv", header, rows)
    masks = [
        {"type": "CryptographicHashingMask", "columns": ["ssn"], "kwargs": {"seed": "s" * 32}},
        {"type": "RedactionMask", "columns": ["zip"],
         "kwargs": {"portion": 0.2, "replacement_value": "*", "mask_start": False}},
        {"type": "FormatPreservingEncryptionMask", "columns": ["name"], "kwargs": {"key": FPE_KEY, "tweak": FPE_TWEAK}},
    ]
    config = {"hyperparameters": {"epochs": 1, "steps_per_epoch": 3, "batch_size": 20}, "train": {"masks": masks}}
    (tmp_path / "c.yaml").write_text(yaml.dump(config), encoding="utf-8")
    run_command(tmp_path, "in.csv", "-c", "c.yaml", "-o", "out")

    out_header, out_rows = read_csv_exactly(tmp_path / "out")
    assert out_header == header and len(out_rows) == 80  # every record kept its fields
    synthetic = pd.DataFrame(out_rows, columns=header)
    # pandas reads the same text back.
    by_pandas = pd.concat([pd.read_csv(p, dtype=str, keep_default_na=False) for p in
                           sorted((tmp_path / "out").glob("part-*.csv"))], ignore_index=True)
    assert by_pandas.equals(synthetic)

    text = "\n".join(",".join(row) for row in out_rows)
    assert not any(row[1] in text for row in rows)  # no clear social security number
    for column in ["note", "said", "pad"]:
        assert set(synthetic[column]) <= {row[header.index(column)] for row in rows}, column
    assert synthetic["id"].tolist() == [str(i) for i in range(80)]
    # Whole numbers again, within the real range (as closely as doubles hold 20 digits), at any width.
    assert all(v.isdigit() and abs(int(v) - 98765432109876582710) <= 39500 + 2**15 for v in synthetic["big"])
    assert all(v.isdigit() and abs(int(v) - 10**38) < 10**23 for v in synthetic["near"])
    assert all(re.fullmatch(r"-\d{46}", v) and -(10**45) - 79 * 10**30 - 10**30 <= int(v) <= -(10**45) + 10**30
               for v in synthetic["huge"])
    # The zip codes were masked as text: five characters, the last one masked, leading zeros kept.
    real_zips = {row[header.index("zip")][:-1] + "*" for row in rows}
    assert set(synthetic["zip"]) <= real_zips
    # The encrypted names come back exactly as written (spaces, quotes and commas included), so they decrypt.
    from vantorel3.mask.masks import FormatPreservingEncryptionMask

    cipher = FormatPreservingEncryptionMask(columns=["name"], key=FPE_KEY, tweak=FPE_TWEAK)
    assert {cipher._inverse_mask(v) for v in synthetic["name"]} <= set(names)


def test_csv_files_that_cannot_be_read_as_written_are_refused_before_training(tmp_path):
    (tmp_path / "latin1.csv").write_bytes("name,n\nJosé,1\nZoë,2\n".encode("latin-1"))
    (tmp_path / "twice.csv").write_text("a,b,a\n1,2,3\n")
    (tmp_path / "cased.csv").write_text("Name,b,name\n1,2,3\n")
    write_csv(tmp_path / "people.csv", ["name", "n"], [["José Núñez", 1], ["Ann", 2], ["Zoë", 3]])
    write_csv(tmp_path / "lines.csv", ["n", "note"], [[i, "two\r\nlines" if i % 2 else "one"] for i in range(9)])
    (tmp_path / "fpe.yaml").write_text(yaml.dump({"train": {"masks": [
        {"type": "FormatPreservingEncryptionMask", "columns": ["name"], "kwargs": {"key": FPE_KEY, "tweak": FPE_TWEAK}}
    ]}}))
    # Names written without quotes around their comma, under a hashing mask: the amounts would
    # take the first names' place.
    (tmp_path / "bills.csv").write_text("id,name,amount\n" + "".join(
        f"{i},{['Smith, John', 'Doe, Mary'][i % 2]},{10 + i}\n" for i in range(20)))
    (tmp_path / "hash.yaml").write_text(yaml.dump({"train": {"masks": [
        {"type": "CryptographicHashingMask", "columns": ["name"], "kwargs": {"seed": "s" * 32}}]}}))
    (tmp_path / "statement.csv").write_text("Account statement\nDate,Amount,Desc\n2020-01-01,10,rent\n")
    (tmp_path / "trailing.csv").write_text("a,b\n1,2,\n3,4,,\n5\n")  # empty fields past the end lose nothing
    # Lines of blanks above the names: Spark skips spaces reading line by line, nothing else.
    (tmp_path / "spaces.csv").write_text("  \n\nid,v\n1,x\n2,y\n")
    (tmp_path / "spaces_twice.csv").write_text(" \na,b,a\n1,2,3\n")
    (tmp_path / "tab.csv").write_text("\t\nid,v\n1,x\n")
    (tmp_path / "spaces_lines.csv").write_text(' \r\nid,v\r\n1,"a\r\nb"\r\n2,c\r\n')
    (tmp_path / "workers.yaml").write_text("hyperparameters: {num_workers: 2, batch_size: 8}\n")
    # Where quoted values span lines, Spark ends records with one line end only.
    records = "".join(f"{i},Quinn{i},{i}\n" for i in range(200)) + '200,"x\ny",3\n'
    (tmp_path / "crlf_lf.csv").write_bytes(("id,name,amount\r\n" + records).encode())
    (tmp_path / "empty_crlf.csv").write_bytes(("\r\nid,name,amount\n" + records).encode())
    (tmp_path / "lf_crlf.csv").write_bytes(("id,name,amount\n" + records.replace("\n", "\r\n")).encode())
    (tmp_path / "cr_alone.csv").write_bytes(b'"i\nd",name\r\n0,Quinn\r\n1,"b\r\nc"\r\n2,Quinn\r3,e\r\n')
    (tmp_path / "empty_line.csv").write_bytes(b'id,name\n0,Quinn\n\r\n1,"b\nc"\n')  # the empty line read as a row
    (tmp_path / "wide_crlf.csv").write_bytes(b'id,name\r\n0,"a\r\nb"\r\n1,c,d\r\n')
    # One line end outside quotes, any inside them; any line ends where records do not span lines.
    (tmp_path / "lf_quoted_crlf.csv").write_bytes(b'id,note\n0,"a\r\nb"\n1,"c\rd"\n2,e\n')
    (tmp_path / "cr.csv").write_bytes(b'id,note\r0,"a\nb"\r1,"c\r\nd"\r2,e\r')
    (tmp_path / "line_by_line.csv").write_bytes(b"id,note\r\n0,a\n1,b\r2,c\r\n3,d\n")
    # Records that end in CRLF, where Spark left to itself takes a line feed for the line end: the one in the
    # header's quotes, or for want of a line break in the first mebibyte.  The masked column is found by name.
    (tmp_path / "excel.csv").write_bytes(b'"i\nd",name\r\n0,"a\nb"\r\n1,c\r\n')
    (tmp_path / "long.csv").write_bytes(b"c" * 2**20 + b',name\r\n0,"a\nb"\r\n1,c\r\n')
    mixed = "as quoted values in the file span lines, Spark reads records that end one way only: save the file " \
            "with one kind of line end"
    cases = [
        (["latin1.csv", "-o", "out"], "The input file latin1.csv is not UTF-8 text: the byte 0xe9 on line 2 opens "
                                      "no UTF-8 character; save the file as UTF-8"),
        (["latin1.csv", "-g", "g.yaml"], "The input file latin1.csv is not UTF-8 text"),
        (["twice.csv", "-o", "out"], "The input file twice.csv names the column 'a' more than once; give every "
                                     "column a name of its own"),
        (["cased.csv", "-o", "out"], "The input file cased.csv names the column 'Name' more than once (as 'Name' "
                                     "and 'name': Spark does not tell column names apart by case)"),
        # A value a mask refuses is named by its mask and column, never shown.
        (["people.csv", "-c", "fpe.yaml", "-o", "out"],
         "The configuration file fpe.yaml does not fit the input file people.csv: FormatPreservingEncryptionMask "
         "cannot mask a value of column 'name': Value <value> contains characters not in ASCII (ValueError)"),
        (["lines.csv", "-g", "lines.yaml"], None),  # records span lines where quotes say so
        (["bills.csv", "-c", "hash.yaml", "-o", "out"],
         "The input file bills.csv holds 4 fields on line 2, more than the 3 columns its header on line 1 names; "
         "a value that holds a comma must be written in double quotes"),
        (["statement.csv", "-g", "g.yaml"], "The input file statement.csv holds 3 fields on line 2, more than the "
                                            "1 column its header on line 1 names"),
        (["trailing.csv", "-g", "trailing.yaml"], None),
        (["spaces.csv", "-g", "spaces.yaml"], None),
        (["spaces_twice.csv", "-o", "out"], "The input file spaces_twice.csv names the column 'a' more than once"),
        (["tab.csv", "-g", "g.yaml"], "The input file tab.csv has a line of blanks alone (line 1) above its column "
                                      "names (line 2), which Spark would take for the header, as the line holds a "
                                      "tab or another control character; delete that line"),
        (["spaces_lines.csv", "-o", "out"], "The input file spaces_lines.csv has a line of blanks alone (line 1) "
                                            "above its column names (line 2), which Spark would take for the header, "
                                            "as quoted values in the file span lines"),
        # Both settings are in the file: refused with the others, before Spark starts.
        (["trailing.csv", "-c", "workers.yaml", "-o", "out"],
         "The configuration file workers.yaml is not a valid configuration: hyperparameters: batch_size 8 with "
         "num_workers 2: You must choose a batch_size per worker (batch_size / num_tasks) of at least 8."),
        (["trailing.csv", "-c", "workers.yaml", "-bs", "4", "-o", "out"], "argument -bs/--batch-size: batch_size 4 "
                                                                          "with num_workers 2: You must choose"),
        (["crlf_lf.csv", "-o", "out"], "The input file crlf_lf.csv ends line 2 with a line feed alone (LF), where its "
                                       "first line ends with a carriage return and a line feed (CRLF); " + mixed),
        (["empty_crlf.csv", "-g", "g.yaml"], "The input file empty_crlf.csv ends line 2 with a line feed alone (LF), "
                                             "where its first line ends with a carriage return and a line feed"),
        (["lf_crlf.csv", "-g", "g.yaml"], "The input file lf_crlf.csv ends line 2 with a carriage return and a line "
                                          "feed (CRLF), where its first line ends with a line feed alone (LF); "),
        (["cr_alone.csv", "-g", "g.yaml"], "The input file cr_alone.csv ends line 6 with a carriage return alone (CR), "
                                           "where line 2 (the first line that ends outside quotes) ends with a "
                                           "carriage return and a line feed (CRLF); " + mixed),
        (["empty_line.csv", "-g", "g.yaml"], "The input file empty_line.csv ends line 3 with a carriage return and a "
                                             "line feed (CRLF), where its first line ends with a line feed alone"),
        (["wide_crlf.csv", "-g", "g.yaml"], "The input file wide_crlf.csv holds 3 fields on line 4, more than the 2 "
                                            "columns its header on line 1 names"),
        (["lf_quoted_crlf.csv", "-g", "lf_quoted_crlf.yaml"], None),
        (["cr.csv", "-g", "cr.yaml"], None),
        (["line_by_line.csv", "-g", "line_by_line.yaml"], None),
        (["excel.csv", "-c", "hash.yaml", "-o", "out"], "trains"),
        (["long.csv", "-c", "hash.yaml", "-o", "out"], "trains"),
    ]
    results, output = run_many_with_output(tmp_path, [argv for argv, _ in cases])
    for (argv, expected), result in zip(cases, results):
        if expected in (None, "trains"):
            assert result["status"] == (expected or 0), (argv, result)
            continue
        assert result["status"] == 2 and result["err"].count("\n") == 1, (argv, result)
        assert result["err"].startswith(f"synthesize: error: {expected}"), (argv, result)
    # Nothing was written, and no clear value reached the output or Spark's logs.
    assert not (tmp_path / "out").exists() and not (tmp_path / "g.yaml").exists()
    for value in ["José", "Núñez", "Zoë", "John", "Mary", "Quinn"]:
        assert value not in output
    for name, rows in [("lines", 9), ("trailing", 3), ("spaces", 2), ("lf_quoted_crlf", 3), ("cr", 3),
                       ("line_by_line", 4)]:
        assert yaml.safe_load((tmp_path / f"{name}.yaml").read_text())["generate"]["num_rows"] == rows, name
