"""Digests of the rows a seeded fit and sample give, for the checkout on PYTHONPATH: two builds
that learn and generate alike print the same digests (run by hand).

    PYTHONPATH=<checkout>/src .venv/bin/python bench/seeded_rows.py [--rows 4000] [--epochs 3]

Tables: the bundled example table (500 people), and the census table of bench/synth_bench.py
(``--rows`` rows, from its own generator).  Each is built, fitted once with the package's seed
and TensorFlow's deterministic kernels, and sampled with a seed; the digest is the SHA-256 of the
sample written as CSV, dtypes included.  Every run is in a process of its own, one thread.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

ONE = """
import hashlib, os, sys, warnings
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
sys.path.insert(0, {here!r})
import tensorflow as tf
tf.config.threading.set_inter_op_parallelism_threads(1)
tf.config.threading.set_intra_op_parallelism_threads(1)
tf.config.experimental.enable_op_determinism()
from vantorel3.synthesizer import TableSynthesizer
from vantorel3.utils import set_random_seed
if {table!r} == "example":
    from vantorel_datasets import tables
    frame = tables.mixed.load()
else:
    from synth_bench import census
    frame = census(n={rows}).drop(columns=["target"], errors="ignore")
warnings.simplefilter("ignore")
set_random_seed(7)
synth = TableSynthesizer.from_df(frame)
synth.fit(frame, batch_size=256, epochs={epochs}, steps_per_epoch=10, verbose=0)
out = synth.sample(2000, seed=11)
text = str(out.dtypes.to_dict()) + out.to_csv(index=False)
print(hashlib.sha256(text.encode()).hexdigest())
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--epochs", type=int, default=3)
    args = parser.parse_args()
    import vantorel3

    print("checkout:", os.path.dirname(os.path.dirname(os.path.dirname(vantorel3.__file__))))
    for table in ("example", "census"):
        code = ONE.format(here=HERE, table=table, rows=args.rows, epochs=args.epochs)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        print(f"{table}: {done.stdout.strip().splitlines()[-1]}")


if __name__ == "__main__":
    main()
