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
span lines) and one without.  Run by hand, never from the tests.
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


def timed(module_file: str, table: Path, out: Path) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, __file__, "--run", module_file, str(table), "-g", str(out)], check=True,
                   capture_output=True, env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"})
    return time.perf_counter() - start


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--run":
        return run_one(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser()
    parser.add_argument("baseline")
    parser.add_argument("candidate")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="csv-read-") as folder:
        folder = Path(folder)
        for line_breaks in (False, True):
            table = folder / f"big-{line_breaks}.csv"
            write_table(table, args.rows, line_breaks)
            times = {"baseline": [], "candidate": []}
            for _ in range(args.rounds):
                for name in times:
                    times[name].append(timed(getattr(args, name), table, folder / "out.yaml"))
            base, cand = statistics.median(times["baseline"]), statistics.median(times["candidate"])
            size = table.stat().st_size / 2**20
            print(f"{args.rows} rows, {size:.0f} MiB, quoted line breaks: {line_breaks}: "
                  f"baseline {base:.2f} s, candidate {cand:.2f} s (median of {args.rounds}), ratio {cand / base:.2f}")


if __name__ == "__main__":
    main()
