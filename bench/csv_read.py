"""Time the `synthesize` command's reading of a CSV file of a million rows.

Runs `synthesize big.csv -g out.yaml` (read the file, infer its column types,
count its rows, write the default configuration) with two builds of the
command-line module, interleaved, and prints the median wall time of each.
The module files are given by path, so an earlier build can be compared with
the current one:

    python bench/csv_read.py BASELINE.so CANDIDATE.so [--rounds 5] [--rows 1000000]

Build a module file without touching the in-place build, for example:

    cmake -S . -B build/bench-rel -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DPython_EXECUTABLE=.venv/bin/python -Dpybind11_DIR=$(.venv/bin/python -m pybind11 --cmakedir)
    ninja -C build/bench-rel vantorel3_consolerunner   # build/bench-rel/out/vantorel3/consolerunner*.so

Two files are timed: one with a quoted line break in some notes (records that
span lines) and one without.  With --scan, each is also timed with one byte
that is not UTF-8 on an extra last line: the command reads every byte before
Spark starts and refuses the file, so that run times the check of the file's
bytes (and the interpreter's start) alone.  Run by hand, never from the tests.
"""
import argparse
import csv
import importlib.util
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def write_table(path: Path, rows: int, line_breaks: bool) -> None:
    rng = random.Random(5)
    words = ["alpha", "beta", "gamma", "delta", 'say "x"', "a, b", "  padded  "]
    with open(path, "w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file)
        writer.writerow(["id", "name", "amount", "day", "zip", "note"])
        for i in range(rows):
            note = rng.choice(words)
            if line_breaks and i % 10 == 0:
                note = "called back\nlater"
            writer.writerow([i, f"name {rng.randint(0, 5000)}", f"{rng.random() * 1000:.2f}",
                             f"2020-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}", f"0{rng.randint(1000, 9999)}",
                             note])


def run_one(module_file: str, argv) -> None:
    """Runs the command with the command-line module loaded from `module_file`."""
    spec = importlib.util.spec_from_file_location("vantorel3.consolerunner", module_file)
    module = importlib.util.module_from_spec(spec)
    sys.modules["vantorel3.consolerunner"] = module
    spec.loader.exec_module(module)
    sys.argv = ["synthesize", *argv]
    module.synthesize()


def timed(module_file: str, table: Path, out: Path, refused: bool = False) -> float:
    start = time.perf_counter()
    done = subprocess.run([sys.executable, __file__, "--run", module_file, str(table), "-g", str(out)],
                          capture_output=True, env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"})
    elapsed = time.perf_counter() - start
    assert done.returncode == (2 if refused else 0), done.stderr[-2000:]
    return elapsed


def compare(args, label: str, table: Path, out: Path, rounds: int, refused: bool = False) -> None:
    times = {"baseline": [], "candidate": []}
    for _ in range(rounds):
        for name in times:
            times[name].append(timed(getattr(args, name), table, out, refused))
    base, cand = statistics.median(times["baseline"]), statistics.median(times["candidate"])
    print(f"{label}: baseline {base:.3f} s, candidate {cand:.3f} s (median of {rounds}), ratio {cand / base:.3f}",
          flush=True)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--run":
        return run_one(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser()
    parser.add_argument("baseline")
    parser.add_argument("candidate")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--scan", type=int, default=0, metavar="ROUNDS",
                        help="also time the check of the file's bytes alone, this many rounds")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="csv-read-") as folder:
        folder = Path(folder)
        for line_breaks in (False, True):
            table = folder / f"big-{line_breaks}.csv"
            write_table(table, args.rows, line_breaks)
            size = table.stat().st_size / 2**20
            label = f"{args.rows} rows, {size:.0f} MiB, quoted line breaks: {line_breaks}"
            compare(args, label, table, folder / "out.yaml", args.rounds)
            if args.scan:
                with open(table, "ab") as file:
                    file.write(b"0,\xff\n")
                compare(args, label + ", bytes checked alone", table, folder / "out.yaml", args.scan, refused=True)


if __name__ == "__main__":
    main()
