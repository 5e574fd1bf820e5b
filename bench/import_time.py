"""Import time of the package beside that of TensorFlow alone.

Each import runs in a fresh interpreter; the script prints the median of
several runs of each, measured alternately in one run.
Usage: .venv/bin/python bench/import_time.py [runs]
"""
import os
import statistics
import subprocess
import sys
import time

from release_build import require_release_build  # noqa: E402

require_release_build()

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
ENV = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")


def once(module):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", f"import {module}"], env=ENV, check=True)
    return time.perf_counter() - start


def main():
    timings = {"python": [], "tensorflow": [], "vantorel3": []}
    for _ in range(RUNS):
        timings["python"].append(once("sys"))
        timings["tensorflow"].append(once("tensorflow"))
        timings["vantorel3"].append(once("vantorel3"))
    base = statistics.median(timings["python"])
    for name, values in timings.items():
        print(f"{name:>10}: median {statistics.median(values):.2f} s (interpreter start {base:.2f} s included)")
    ratio = statistics.median(timings["vantorel3"]) / statistics.median(timings["tensorflow"])
    print(f"import vantorel3 / import tensorflow: {ratio:.2f}")


if __name__ == "__main__":
    main()
