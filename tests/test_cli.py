"""The `synthesize` command line and the programmatic interface behind it.

Everything that would start a Spark session runs in a subprocess: the command
stops its session at the end, and in this process that would be the tests' own."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pydantic
import pytest
import yaml

from vantorel3 import api
from vantorel3.consolerunner import CommandLineError, get_config, parse_args, synthesize
from vantorel3.schema import SynthesizerConfig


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
        ("hyperparameters: {epochs: 3, batch_size: 16}\ngenerate: {num_rows: 7}\n", ["-e", "0"], (0, 16, 7)),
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
        (None, ["-n", "0"], "argument -n/--num-rows: ensure this value is greater than or equal to 1"),
        (None, ["-bs", "-2"], "argument -bs/--batch-size: ensure this value is greater than or equal to 1"),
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
        (["{csv}", "-o", "{dir}/mixed"], "Refusing to overwrite .*mixed: it holds notes.txt"),
        (["{csv}", "-o", "{dir}/nested"], "Refusing to overwrite .*nested: it holds sub,"),
        (["{csv}", "-o", "{dir}/link"], "link: it is a symbolic link"),
        (["{csv}", "-o", "{dir}"], "it holds the input file"),
        (["{csv}", "-o", "{dir}/out", "-c", "{dir}/absent.yaml"], "Cannot read the configuration file"),
    ],
)
def test_command_line_mistakes_print_one_line_and_exit_2(tmp_path, csv_file, monkeypatch, capsys, argv, message):
    spark_output = tmp_path / "mixed"
    spark_output.mkdir()
    for name in ["part-00000-1.csv", "_SUCCESS", ".part-00000-1.csv.crc", "._SUCCESS.crc", "notes.txt"]:
        (spark_output / name).write_text("kept")
    (tmp_path / "nested").mkdir()
    (tmp_path / "nested" / "sub").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "nested")

    argv = [a.format(dir=tmp_path, csv=csv_file) for a in argv]
    status, out, err = run_in_process(monkeypatch, capsys, *argv)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("synthesize: error: ")
    assert re.search(message, err)
    # Nothing was deleted.
    assert sorted(p.name for p in spark_output.iterdir()) == sorted(
        ["part-00000-1.csv", "_SUCCESS", ".part-00000-1.csv.crc", "._SUCCESS.crc", "notes.txt"]
    )
    assert (tmp_path / "nested" / "sub").is_dir() and csv_file.exists()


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


# ------------------------------------------------------------------ whole runs, in a subprocess each

SYNTHESIZE = [sys.executable, "-c", "import sys; from vantorel3.consolerunner import synthesize; sys.exit(synthesize())"]


def run_command(cwd, *argv):
    done = subprocess.run(
        [*SYNTHESIZE, *map(str, argv)], cwd=cwd, capture_output=True, text=True, timeout=600,
        env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"},
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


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
    for name in ["part-00000-earlier.csv", "_SUCCESS", ".part-00000-earlier.csv.crc"]:
        (tmp_path / "out" / name).write_text("x\n1\n")
    run_command(tmp_path, "in.csv", "-c", "g.yaml", "-o", "out", "-e", "1", "-bs", "8", "-n", "20")
    synthetic = read_output(tmp_path / "out")
    assert not (tmp_path / "out" / "part-00000-earlier.csv").exists()
    assert list(synthetic.columns) == list(real.columns) and len(synthetic) == 20
    assert set(synthetic["gender"].dropna()) <= set(real["gender"])
