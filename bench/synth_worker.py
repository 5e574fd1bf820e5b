"""One synthesizer, measured in a process of its own (started by bench/synth_bench.py).

    python synth_worker.py SYNTH TABLE_DIR OUT_DIR --epochs E --threads T [--fit-repeat R] [--sample-repeat S]

SYNTH is one of ``vantorel3``, ``tvae``, ``ctgan``, ``gaussiancopula``, ``tabularargn`` or
``independent``.  The worker reads the training table from TABLE_DIR, times the fit (every step
from the raw frame to a model that can sample: metadata detection, preprocessing, training),
records the peak resident memory of its own process tree while it fits, times sampling as many
rows as the training table has, and writes the last sample and a JSON record of the figures to
OUT_DIR.  It imports only NumPy and pandas at the top, so it runs unchanged in the project's
environment (our synthesizer) and in bench/peers/.venv (the peers).
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time

import numpy as np
import pandas as pd

# --------------------------------------------------------------------------------------------
# Tables on disk: one .npy per column and a JSON list of (name, kind).  Plain arrays only, so the
# two environments (different pandas and NumPy releases) read each other's files.


def save_table(frame: pd.DataFrame, directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    columns = []
    for i, name in enumerate(frame.columns):
        series = frame[name]
        missing = series.isna().to_numpy()
        dtype = series.dtype
        if pd.api.types.is_bool_dtype(dtype) and not missing.any():
            kind, values = "bool", series.to_numpy(dtype=bool)
        elif pd.api.types.is_datetime64_any_dtype(dtype):
            if getattr(dtype, "tz", None) is not None:
                series = series.dt.tz_convert("UTC").dt.tz_localize(None)
            kind = "datetime"
            values = series.astype("datetime64[ns]").to_numpy().view("int64").copy()
            values[missing] = 0
        elif pd.api.types.is_integer_dtype(dtype) and not missing.any():
            kind, values = "int", series.to_numpy(dtype=np.int64)
        elif pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
            kind, values = "float", series.astype("float64").to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            kind = "str"
            values = np.array(["" if m else str(v) for v, m in zip(series.to_numpy(dtype=object), missing)])
        np.save(os.path.join(directory, f"c{i}.npy"), values, allow_pickle=False)
        np.save(os.path.join(directory, f"m{i}.npy"), missing, allow_pickle=False)
        columns.append([str(name), kind])
    with open(os.path.join(directory, "columns.json"), "w") as fh:
        json.dump(columns, fh)


def load_table(directory: str) -> pd.DataFrame:
    with open(os.path.join(directory, "columns.json")) as fh:
        columns = json.load(fh)
    data = {}
    for i, (name, kind) in enumerate(columns):
        values = np.load(os.path.join(directory, f"c{i}.npy"), allow_pickle=False)
        missing = np.load(os.path.join(directory, f"m{i}.npy"), allow_pickle=False)
        if kind == "datetime":
            series = pd.Series(values.view("datetime64[ns]"))
            series[missing] = pd.NaT
        elif kind == "str":
            series = pd.Series(values.astype(object))
            series[missing] = np.nan
        else:
            series = pd.Series(values)
        data[name] = series
    return pd.DataFrame(data)


# --------------------------------------------------------------------------------------------
# Peak memory of this process and its descendants, read from /proc while the fit runs.


def _children(pid: int):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as fh:
                found.extend(int(c) for c in fh.read().split())
    except OSError:
        pass
    return found


def _rss_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _hwm_kib() -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class TreeMemory:
    """Samples the summed RSS of this process tree every ``interval`` seconds."""

    def __init__(self, interval: float = 0.05):
        self.interval = interval
        self.peak_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        root = os.getpid()
        while not self._stop.is_set():
            pids, todo = [], [root]
            while todo:
                pid = todo.pop()
                pids.append(pid)
                todo.extend(_children(pid))
            self.peak_kib = max(self.peak_kib, sum(_rss_kib(p) for p in pids))
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        # The kernel's own high-water mark of this process catches a spike between two samples.
        self.peak_kib = max(self.peak_kib, _hwm_kib())


# --------------------------------------------------------------------------------------------
# The synthesizers.  Each adapter has fit(frame) and sample(n) -> DataFrame.


class Independent:
    """Every column drawn on its own from the training column: no dependency at all."""

    def __init__(self, epochs, seed):
        self.seed = seed

    def fit(self, frame):
        self.frame = frame.reset_index(drop=True)

    def sample(self, n):
        rng = np.random.default_rng(self.seed)
        self.seed += 1
        return pd.DataFrame({
            name: self.frame[name].iloc[rng.integers(0, len(self.frame), n)].reset_index(drop=True)
            for name in self.frame.columns
        })


class Ours:
    def __init__(self, epochs, seed, batch_size=None):
        import tensorflow as tf

        threads = int(os.environ.get("BENCH_THREADS", "2"))
        tf.config.threading.set_intra_op_parallelism_threads(threads)
        tf.config.threading.set_inter_op_parallelism_threads(threads)
        from vantorel3.synthesizer import TableSynthesizer
        from vantorel3.utils.random import set_random_seed

        set_random_seed(seed)
        self.cls = TableSynthesizer
        self.epochs = epochs
        self.batch_size = batch_size
        self.seed = seed

    def fit(self, frame):
        self.model = self.cls.from_df(frame)
        kwargs = {"epochs": self.epochs, "verbose": 0}
        if self.batch_size is not None:
            kwargs["batch_size"] = self.batch_size
        batch = min(kwargs.get("batch_size", 1024), len(frame))
        kwargs["steps_per_epoch"] = max(1, -(-len(frame) // batch))  # one pass over the rows per epoch
        self.model.fit(frame, **kwargs)

    def sample(self, n):
        self.seed += 1
        return self.model.sample(n, seed=self.seed)


def _torch_threads(threads):
    import torch

    torch.set_num_threads(threads)
    try:
        torch.set_num_interop_threads(threads)
    except RuntimeError:
        pass


class Sdv:
    def __init__(self, kind, epochs, seed):
        _torch_threads(int(os.environ.get("BENCH_THREADS", "2")))
        import torch
        from sdv import single_table

        np.random.seed(seed)
        torch.manual_seed(seed)
        self.kind, self.epochs, self.module = kind, epochs, single_table

    def fit(self, frame):
        from sdv.metadata import Metadata

        # The column kinds are known, so they are declared rather than detected (detection may
        # call a code column an id, which is then not sampled from the data).
        columns = {}
        for name in frame.columns:
            kind = frame[name].dtype
            if pd.api.types.is_datetime64_any_dtype(kind):
                columns[name] = {"sdtype": "datetime", "datetime_format": "%Y-%m-%d %H:%M:%S"}
            elif pd.api.types.is_bool_dtype(kind):
                columns[name] = {"sdtype": "boolean"}
            elif pd.api.types.is_numeric_dtype(kind):
                columns[name] = {"sdtype": "numerical"}
            else:
                columns[name] = {"sdtype": "categorical"}
        metadata = Metadata.load_from_dict({"tables": {"t": {"columns": columns}}})
        if self.kind == "tvae":
            self.model = self.module.TVAESynthesizer(metadata, epochs=self.epochs)
        elif self.kind == "ctgan":
            self.model = self.module.CTGANSynthesizer(metadata, epochs=self.epochs)
        else:
            self.model = self.module.GaussianCopulaSynthesizer(metadata)
        self.model.fit({"t": frame})

    def sample(self, n):
        sample = self.model.sample(num_rows=n)
        return sample["t"] if isinstance(sample, dict) else sample


class Argn:
    """TabularARGN through mostlyai-engine's scikit-learn style class, with its own defaults
    (value protection, flexible generation, early stopping) and the bench's epoch cap."""

    def __init__(self, epochs, seed, workdir):
        _torch_threads(int(os.environ.get("BENCH_THREADS", "2")))
        from mostlyai.engine import TabularARGN

        self.cls, self.epochs, self.seed, self.workdir = TabularARGN, epochs, seed, workdir

    def fit(self, frame):
        import shutil

        workspace = os.path.join(self.workdir, "argn_ws")
        shutil.rmtree(workspace, ignore_errors=True)
        self.model = self.cls(max_epochs=self.epochs, random_state=self.seed, workspace_dir=workspace,
                              device="cpu", verbose=0)
        self.model.fit(frame)

    def sample(self, n):
        return self.model.sample(n_samples=n)


def make(name, epochs, seed, out_dir, batch_size):
    if name == "independent":
        return Independent(epochs, seed)
    if name == "vantorel3":
        return Ours(epochs, seed, batch_size)
    if name in ("tvae", "ctgan", "gaussiancopula"):
        return Sdv(name, epochs, seed)
    if name == "tabularargn":
        return Argn(epochs, seed, out_dir)
    raise SystemExit(f"unknown synthesizer {name}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("synth")
    parser.add_argument("table_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--epochs", type=int, required=True)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--fit-repeat", type=int, default=1)
    parser.add_argument("--sample-repeat", type=int, default=3)
    parser.add_argument("--batch-size", type=int, default=None)
    args = parser.parse_args()

    frame = load_table(args.table_dir)
    columns = list(frame.columns)
    fit_times, peaks = [], []
    for _ in range(args.fit_repeat):
        synth = make(args.synth, args.epochs, args.seed, args.out_dir, args.batch_size)
        with TreeMemory() as memory:
            start = time.perf_counter()
            synth.fit(frame)
            fit_times.append(time.perf_counter() - start)
        peaks.append(memory.peak_kib)
    n = len(frame)
    sample_times = []
    for _ in range(args.sample_repeat):
        start = time.perf_counter()
        sample = synth.sample(n)
        sample_times.append(time.perf_counter() - start)
    missing = [c for c in columns if c not in sample.columns]
    if missing:
        raise SystemExit(f"{args.synth} sampled no column {missing}")
    save_table(sample[columns].reset_index(drop=True), os.path.join(args.out_dir, "sample"))
    record = {
        "fit_s": statistics.median(fit_times),
        "fit_s_all": fit_times,
        "peak_mib": max(peaks) / 1024.0,
        "sample_rows_per_s": n / statistics.median(sample_times),
        "sample_s_all": sample_times,
        "sample_rows": n,
        "epochs": args.epochs,
        "affinity": sorted(os.sched_getaffinity(0)),
    }
    epochs = getattr(getattr(synth, "model", None), "n_training_epochs", None)
    if isinstance(epochs, int):
        record["epochs_trained"] = epochs
    with open(os.path.join(args.out_dir, "figures.json"), "w") as fh:
        json.dump(record, fh)
    print(json.dumps(record))


if __name__ == "__main__":
    sys.exit(main())
