"""Quality and speed of the table synthesizer beside the open-source peers.

Set up once, then run by hand (the peers and SDMetrics live in their own environment,
never in the project's):

    bash bench/peers/setup.sh
    bench/peers/.venv/bin/python bench/synth_bench.py [--synths ...] [--tables ...] [--epochs 20]

Two tables are generated here, with real dependencies between their columns (no downloads):
``census`` (40,000 rows: numbers, categoricals with missing values, a binary target ``income``)
and ``transactions`` (50,000 rows: a timestamp, numbers with missing values, a merchant
categorical of 4,000 levels and a binary target ``flagged``).  A fifth of each is held out.

Every synthesizer runs in a process of its own (bench/synth_worker.py), pinned to the same cores
(``--cores``, 2 by default) with that many threads for TensorFlow, torch and the BLAS libraries.
Figures: fit wall time (build and train, from the raw frame), sample rows per second (as many rows
as the training table, median of 3), peak resident memory of the fit (the whole process tree),
SDMetrics QualityReport (overall, Column Shapes, Column Pair Trends) of the sample against the
training rows, and machine-learning efficacy: the F1 of a gradient-boosting classifier trained on
the sample and tested on the held-out real rows, as a ratio of the same model trained on the real
training rows.  ``independent`` draws every column on its own from the training column: the floor
that the overall score must clear.  ``holdout`` scores the held-out real rows themselves: the
ceiling of the quality figures.

The neural synthesizers make the same number of passes over the training rows (``--epochs``):
TVAE and CTGAN with their default batch of 500, ours with one pass per epoch at its own batch
size; TabularARGN gets the same epoch cap with its own early stopping.  Results are kept in
``--workdir`` (``results.json``), so one synthesizer can be rerun alone and the table printed
with all of them.
"""
import argparse
import json
import os
import subprocess
import sys
import time

from release_build import require_release_build  # noqa: E402

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from synth_worker import load_table, save_table  # noqa: E402

ALL_SYNTHS = ["independent", "gaussiancopula", "tvae", "ctgan", "tabularargn", "vantorel3"]
TARGETS = {"census": ("income", ">50K"), "transactions": ("flagged", True)}

# --------------------------------------------------------------------------------------------
# The tables


def _logistic(x):
    return 1.0 / (1.0 + np.exp(-x))


def _calibrate(score, rate):
    """The intercept that gives ``score`` a mean logistic probability of ``rate``."""
    lo, hi = -30.0, 30.0
    for _ in range(80):
        mid = (lo + hi) / 2
        if _logistic(score + mid).mean() < rate:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


def _pick(rng, logits):
    """One category index per row from a matrix of unnormalised log-probabilities."""
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    u = rng.random(len(p))[:, None]
    return np.minimum((p.cumsum(axis=1) < u).sum(axis=1), p.shape[1] - 1)


EDUCATION = ["Preschool", "1st-4th", "5th-6th", "7th-8th", "9th", "10th", "11th", "12th", "HS-grad",
             "Some-college", "Assoc-voc", "Assoc-acdm", "Bachelors", "Masters", "Prof-school", "Doctorate"]
OCCUPATIONS = ["Prof-specialty", "Exec-managerial", "Adm-clerical", "Sales", "Craft-repair",
               "Machine-op-inspct", "Transport-moving", "Handlers-cleaners", "Other-service",
               "Tech-support", "Farming-fishing", "Protective-serv", "Priv-house-serv", "Armed-Forces"]


def census(n=40_000, seed=11):
    rng = np.random.default_rng(seed)
    male = rng.random(n) < 0.67
    age = np.clip(np.round(17 + rng.gamma(2.2, 9.5, n)), 17, 90).astype(np.int64)
    latent = 9.9 + 2.5 * rng.standard_normal(n) - 1.8 * (age < 22) - 0.02 * np.maximum(age - 60, 0)
    education_num = np.clip(np.round(latent), 1, 16).astype(np.int64)
    education = np.array(EDUCATION)[education_num - 1]

    never = rng.random(n) < _logistic(2.6 - 0.16 * (age - 17))
    widowed = rng.random(n) < _logistic(-7.5 + 0.075 * age + 1.2 * ~male)
    divorced = rng.random(n) < _logistic(-2.6 + 0.02 * (age - 30) + 0.3 * ~male)
    separated = rng.random(n) < 0.035
    marital = np.where(never, "Never-married", np.where(widowed, "Widowed", np.where(
        divorced, "Divorced", np.where(separated, "Separated", "Married-civ-spouse"))))
    married = marital == "Married-civ-spouse"
    own_child = (rng.random(n) < _logistic(3.5 - 0.35 * (age - 17))) & ~married
    unmarried = rng.random(n) < np.where(male, 0.15, 0.45)
    relationship = np.where(married, np.where(male, "Husband", "Wife"), np.where(
        own_child, "Own-child", np.where(unmarried, "Unmarried", "Not-in-family")))

    work = ["Private", "Self-emp-not-inc", "Self-emp-inc", "Local-gov", "State-gov", "Federal-gov", "Without-pay"]
    base = np.log([0.70, 0.08, 0.035, 0.065, 0.04, 0.03, 0.004])
    logits = np.tile(base, (n, 1))
    logits[:, 1] += 0.03 * (age - 40)
    logits[:, 2] += 0.03 * (age - 40) + 0.12 * (education_num - 10)
    logits[:, 3:6] += 0.15 * (education_num - 10)[:, None]
    workclass = np.array(work, dtype=object)[_pick(rng, logits)]
    no_work = rng.random(n) < _logistic(-3.2 + 2.2 * (age > 64) + 1.4 * (age < 20))
    workclass[no_work] = np.nan

    occ_base = np.log([0.13, 0.13, 0.12, 0.12, 0.13, 0.065, 0.05, 0.045, 0.1, 0.03, 0.03, 0.02, 0.005, 0.001])
    edu_coef = np.array([0.5, 0.35, 0.0, 0.05, -0.2, -0.3, -0.25, -0.35, -0.25, 0.15, -0.3, -0.05, -0.3, 0.0])
    male_coef = np.array([0.0, 0.4, -1.3, 0.1, 2.2, 0.7, 1.9, 1.2, -0.6, 0.2, 1.6, 1.4, -2.5, 1.0])
    logits = occ_base + np.outer(education_num - 10, edu_coef) + np.outer(male, male_coef)
    occupation = np.array(OCCUPATIONS, dtype=object)[_pick(rng, logits)]
    occupation[no_work | (rng.random(n) < 0.003)] = np.nan

    occ_hours = {"Exec-managerial": 5, "Prof-specialty": 3, "Transport-moving": 5, "Farming-fishing": 7,
                 "Other-service": -6, "Priv-house-serv": -8, "Sales": 1, "Handlers-cleaners": -3}
    shift = np.array([occ_hours.get(o, 0) if isinstance(o, str) else -8 for o in occupation])
    hours = 40 + shift + 3 * male - 8 * (age > 62) - 10 * (age < 21) + 9 * rng.standard_normal(n)
    hours_per_week = np.clip(np.round(hours), 1, 99).astype(np.int64)

    has_gain = rng.random(n) < _logistic(-3.3 + 0.3 * (education_num - 10) + 0.03 * (age - 40))
    gain = np.round(np.exp(7.6 + 0.18 * (education_num - 10) + 1.0 * rng.standard_normal(n)))
    capital_gain = np.where(has_gain, np.minimum(gain, 99_999.0), 0.0)

    regions = np.array(["North America", "Latin America", "Asia", "Europe", "Other"], dtype=object)
    native_region = regions[rng.choice(5, n, p=[0.9, 0.05, 0.025, 0.015, 0.01])]
    native_region[rng.random(n) < 0.018] = np.nan

    occ_income = {"Exec-managerial": 0.9, "Prof-specialty": 0.7, "Tech-support": 0.4, "Protective-serv": 0.3,
                  "Sales": 0.2, "Other-service": -1.2, "Priv-house-serv": -2.0, "Handlers-cleaners": -0.9,
                  "Farming-fishing": -0.8, "Machine-op-inspct": -0.4, "Adm-clerical": -0.3}
    score = (0.42 * education_num + 0.16 * age - 0.0016 * age ** 2 + 0.035 * (hours_per_week - 40)
             + 2.0 * married + 0.35 * male + 2.2 * has_gain + 0.7 * (workclass == "Self-emp-inc")
             + np.array([occ_income.get(o, 0.0) if isinstance(o, str) else -1.0 for o in occupation])
             + 0.6 * rng.standard_normal(n))
    income = np.where(rng.random(n) < _logistic(score + _calibrate(score, 0.24)), ">50K", "<=50K")

    return pd.DataFrame({
        "age": age, "workclass": workclass, "education": education, "education_num": education_num,
        "marital_status": marital, "occupation": occupation, "relationship": relationship,
        "sex": np.where(male, "Male", "Female"), "capital_gain": capital_gain,
        "hours_per_week": hours_per_week, "native_region": native_region, "income": income,
    })


CATEGORIES = ["grocery", "restaurants", "fuel", "electronics", "clothing", "travel", "pharmacy",
              "entertainment", "utilities", "home", "sports", "books"]


def transactions(n=50_000, seed=12, merchants=4_000):
    rng = np.random.default_rng(seed)
    cat_weight = np.array([0.22, 0.18, 0.1, 0.06, 0.09, 0.04, 0.07, 0.07, 0.05, 0.06, 0.03, 0.03])
    cat_log_amount = np.array([3.6, 3.2, 3.8, 5.3, 4.2, 6.0, 3.1, 3.7, 4.6, 4.4, 4.1, 3.0])
    cat_online = np.array([0.08, 0.15, 0.0, 0.6, 0.45, 0.55, 0.12, 0.4, 0.7, 0.3, 0.35, 0.5])
    merchant_cat = rng.choice(len(CATEGORIES), merchants, p=cat_weight)
    merchant_level = cat_log_amount[merchant_cat] + 0.35 * rng.standard_normal(merchants)
    popularity = 1.0 / (np.arange(merchants) + 8.0) ** 1.05
    popularity = rng.permutation(popularity)
    merchant = rng.choice(merchants, n, p=popularity / popularity.sum())
    category = merchant_cat[merchant]

    day = rng.choice(365, n, p=np.where((np.arange(365) + 6) % 7 >= 5, 1.3, 1.0) / np.where(
        (np.arange(365) + 6) % 7 >= 5, 1.3, 1.0).sum())
    peak = np.array([17.5, 19.0, 8.0, 15.0, 15.0, 11.0, 13.0, 20.5, 10.0, 14.0, 16.0, 17.0])
    hour = np.clip(peak[category] + 3.0 * rng.standard_normal(n), 0, 23.999)
    night = rng.random(n) < 0.04
    hour[night] = rng.uniform(0, 5, night.sum())
    seconds = (day * 86_400 + hour * 3_600).astype(np.int64)
    ts = np.datetime64("2023-01-01T00:00:00", "s") + seconds.astype("timedelta64[s]")
    weekend = (day + 6) % 7 >= 5

    age = np.clip(42 + 14 * rng.standard_normal(n) + 4 * (category == 2) - 5 * (category == 7), 18, 90)
    online = rng.random(n) < _logistic(np.log(cat_online[category] + 1e-3) - np.log1p(-cat_online[category] + 1e-3)
                                       - 0.04 * (age - 42))
    phone = ~online & (rng.random(n) < 0.03 + 0.05 * (age > 65))
    channel = np.where(online, "online", np.where(phone, "phone", "store")).astype(object)

    log_amount = merchant_level[merchant] + 0.15 * weekend + 0.1 * online + 0.5 * rng.standard_normal(n)
    amount = np.round(np.exp(log_amount), 2)
    balance = np.round(np.exp(7.5 + 0.02 * (age - 42) + 0.8 * rng.standard_normal(n)), 2)

    age_missing = rng.random(n) < np.where(online, 0.2, 0.07)
    customer_age = np.round(age).astype(np.float64)
    customer_age[age_missing] = np.nan
    balance[rng.random(n) < 0.07] = np.nan

    score = (2.6 * (log_amount - cat_log_amount[category]) + 3.0 * (hour < 5) + 1.5 * online
             + 1.2 * age_missing - 0.03 * (age - 42) + 1.0 * (category == 3) + 0.4 * rng.standard_normal(n))
    flagged = rng.random(n) < _logistic(score + _calibrate(score, 0.15))

    return pd.DataFrame({
        "ts": pd.to_datetime(ts).astype("datetime64[ns]"),
        "merchant": np.array([f"m{m:04d}" for m in merchant], dtype=object),
        "category": np.array(CATEGORIES, dtype=object)[category],
        "channel": channel, "amount": amount, "customer_age": customer_age, "balance": balance,
        "flagged": flagged,
    })


TABLES = {"census": census, "transactions": transactions}


def prepare(name, workdir):
    """Writes the training and held-out rows of a table once; returns their folders."""
    train_dir = os.path.join(workdir, name, "train")
    test_dir = os.path.join(workdir, name, "holdout")
    if not os.path.exists(os.path.join(test_dir, "columns.json")):
        frame = TABLES[name]()
        order = np.random.default_rng(99).permutation(len(frame))
        cut = len(frame) * 4 // 5
        save_table(frame.iloc[order[:cut]].reset_index(drop=True), train_dir)
        save_table(frame.iloc[order[cut:]].reset_index(drop=True), test_dir)
    return train_dir, test_dir


# --------------------------------------------------------------------------------------------
# Running one synthesizer


def run_worker(synth, table, train_dir, args):
    out_dir = os.path.join(args.workdir, table, args.label or synth)
    os.makedirs(out_dir, exist_ok=True)
    cores = {int(c) for c in args.cores.split(",")}
    threads = str(args.threads or len(cores))
    env = dict(os.environ, OMP_NUM_THREADS=threads, MKL_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads,
               BENCH_THREADS=threads, TF_CPP_MIN_LOG_LEVEL="3", TF_ENABLE_ONEDNN_OPTS="0",
               PYTHONWARNINGS="ignore")
    if synth == "vantorel3":
        python = os.path.join(args.repo, ".venv", "bin", "python")
        env["PYTHONPATH"] = os.path.join(args.repo, "src")
    else:
        python = sys.executable
    command = [python, os.path.join(HERE, "synth_worker.py"), synth, train_dir, out_dir,
               "--epochs", str(args.epochs), "--fit-repeat", "3" if synth in ("independent", "gaussiancopula") else "1"]
    if synth == "vantorel3" and args.batch_size:
        command += ["--batch-size", str(args.batch_size)]
    started = time.time()
    with open(os.path.join(out_dir, "log.txt"), "w") as log:
        done = subprocess.run(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                              preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if done.returncode != 0:
        print(f"  {synth} on {table} failed (exit {done.returncode}); see {out_dir}/log.txt", flush=True)
        return None
    with open(os.path.join(out_dir, "figures.json")) as fh:
        figures = json.load(fh)
    print(f"  {synth} on {table}: fit {figures['fit_s']:.1f} s, run {time.time() - started:.0f} s", flush=True)
    return figures


# --------------------------------------------------------------------------------------------
# Quality


def conform(sample, real):
    """The sample with the real table's dtypes (synthesizers hand back their own)."""
    out = {}
    for name in real.columns:
        values, kind = sample[name], real[name].dtype
        if pd.api.types.is_datetime64_any_dtype(kind):
            values = pd.to_datetime(values, errors="coerce")
            if getattr(values.dtype, "tz", None) is not None:
                values = values.dt.tz_convert("UTC").dt.tz_localize(None)
            values = values.astype("datetime64[ns]")
        elif pd.api.types.is_bool_dtype(kind):
            values = values.map(lambda v: v if pd.isna(v) else bool(v) if not isinstance(v, str) else v == "True")
            values = values.astype(bool) if not values.isna().any() else values
        elif pd.api.types.is_numeric_dtype(kind):
            values = pd.to_numeric(values, errors="coerce").astype("float64")
            if pd.api.types.is_integer_dtype(kind) and not values.isna().any():
                values = values.round().astype(kind)
        else:
            values = values.astype(object).where(values.notna(), np.nan).map(lambda v: v if pd.isna(v) else str(v))
        out[name] = values.reset_index(drop=True)
    return pd.DataFrame(out)


def sdmetrics_metadata(real):
    columns = {}
    for name in real.columns:
        kind = real[name].dtype
        if pd.api.types.is_datetime64_any_dtype(kind):
            columns[name] = {"sdtype": "datetime", "datetime_format": "%Y-%m-%d %H:%M:%S"}
        elif pd.api.types.is_bool_dtype(kind):
            columns[name] = {"sdtype": "boolean"}
        elif pd.api.types.is_numeric_dtype(kind):
            columns[name] = {"sdtype": "numerical"}
        else:
            columns[name] = {"sdtype": "categorical"}
    return {"columns": columns}


def quality(real, synth):
    from sdmetrics.reports.single_table import QualityReport

    report = QualityReport()
    report.generate(real, synth, sdmetrics_metadata(real), verbose=False)
    props = report.get_properties().set_index("Property")["Score"]
    return {"overall": float(report.get_score()), "shapes": float(props["Column Shapes"]),
            "pairs": float(props["Column Pair Trends"])}


class Features:
    """Numeric features for the classifier, with encodings taken from the real training rows."""

    def __init__(self, real, target, positive):
        self.target, self.positive = target, positive
        self.columns = [c for c in real.columns if c != target]
        self.codes = {}
        for name in self.columns:
            if not (pd.api.types.is_numeric_dtype(real[name].dtype)
                    or pd.api.types.is_datetime64_any_dtype(real[name].dtype)):
                ranked = real[name].value_counts().index
                self.codes[name] = {v: i for i, v in enumerate(ranked)}

    def __call__(self, frame):
        data = {}
        for name in self.columns:
            values = frame[name]
            if name in self.codes:
                data[name] = values.map(self.codes[name]).astype("float64")
            elif pd.api.types.is_datetime64_any_dtype(values.dtype):
                data[name] = values.astype("int64").astype("float64") / 1e9
                data[name][values.isna()] = np.nan
                data[name + "_hour"] = values.dt.hour.astype("float64")
                data[name + "_dow"] = values.dt.dayofweek.astype("float64")
            else:
                data[name] = values.astype("float64")
        y = (frame[self.target] == self.positive).to_numpy()
        return pd.DataFrame(data), y

    def categorical_mask(self, x):
        return [name in self.codes and len(self.codes[name]) <= 250 for name in x.columns]


def f1_on_holdout(features, train, test):
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import f1_score

    x, y = features(train)
    x_test, y_test = features(test)
    if len(np.unique(y)) < 2:
        return 0.0
    model = HistGradientBoostingClassifier(random_state=0, categorical_features=features.categorical_mask(x))
    model.fit(x, y)
    return float(f1_score(y_test, model.predict(x_test)))


# --------------------------------------------------------------------------------------------


def main():
    require_release_build()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--synths", default=",".join(ALL_SYNTHS))
    parser.add_argument("--tables", default="census,transactions")
    parser.add_argument("--epochs", type=int, default=20, help="passes over the training rows")
    parser.add_argument("--cores", default="2,3", help="the cores every synthesizer is pinned to")
    parser.add_argument("--threads", type=int, default=None, help="default: one per core")
    parser.add_argument("--batch-size", type=int, default=None, help="our batch size (default: the library's)")
    parser.add_argument("--label", default=None,
                        help="keep this run's figures under this name (e.g. vantorel3-b256-e20), so that runs of one "
                             "synthesizer with other settings stand side by side; use with one synthesizer")
    parser.add_argument("--workdir", default=os.path.join(HERE, "peers", "work"))
    parser.add_argument("--repo", default=REPO, help="the checkout whose src/ and .venv run our synthesizer")
    parser.add_argument("--report-only", action="store_true", help="print the kept results, run nothing")
    args = parser.parse_args()
    # The scoring (SDMetrics, the classifier) runs on the same cores, between the workers.
    os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        os.environ[name] = str(args.threads or len(args.cores.split(",")))
    os.makedirs(args.workdir, exist_ok=True)
    results_path = os.path.join(args.workdir, "results.json")
    results = json.load(open(results_path)) if os.path.exists(results_path) else {}

    for table in args.tables.split(","):
        train_dir, test_dir = prepare(table, args.workdir)
        real, holdout = load_table(train_dir), load_table(test_dir)
        target, positive = TARGETS[table]
        features = Features(real, target, positive)
        base = results.setdefault(table, {})
        if "real_f1" not in base:
            base["real_f1"] = f1_on_holdout(features, real, holdout)
            base["holdout"] = quality(real, holdout)
        if args.report_only:
            continue
        for synth in args.synths.split(","):
            figures = run_worker(synth, table, train_dir, args)
            if figures is None:
                continue
            key = args.label or synth
            sample = conform(load_table(os.path.join(args.workdir, table, key, "sample")), real)
            figures.update(quality(real, sample))
            figures["f1"] = f1_on_holdout(features, sample, holdout)
            figures["efficacy"] = figures["f1"] / base["real_f1"]
            figures["cores"], figures["when"] = args.cores, time.strftime("%Y-%m-%d %H:%M")
            base[key] = figures
            with open(results_path, "w") as fh:
                json.dump(results, fh, indent=1)
    with open(results_path, "w") as fh:
        json.dump(results, fh, indent=1)
    report(results, args.tables.split(","))


def report(results, tables):
    for table in tables:
        base = results.get(table, {})
        if not base:
            continue
        print(f"\n## {table}  (F1 on held-out rows of the classifier trained on real rows: {base['real_f1']:.3f})")
        print("| synthesizer | epochs | fit s | sample rows/s | peak MiB | overall | shapes | pair trends | F1 | efficacy |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        h = base["holdout"]
        print(f"| real holdout (ceiling) | | | | | {h['overall']:.3f} | {h['shapes']:.3f} | {h['pairs']:.3f} | | |")
        labelled = sorted(k for k in base if k.startswith("vantorel3-"))
        for synth in ALL_SYNTHS + labelled:
            f = base.get(synth)
            if not f:
                continue
            trained = synth in ("tvae", "ctgan", "tabularargn", "vantorel3") or synth in labelled
            epochs = f.get("epochs_trained", f["epochs"]) if trained else ""
            print(f"| {synth} | {epochs} | {f['fit_s']:.1f} | {f['sample_rows_per_s']:,.0f} | {f['peak_mib']:,.0f} | "
                  f"{f['overall']:.3f} | {f['shapes']:.3f} | {f['pairs']:.3f} | {f['f1']:.3f} | {f['efficacy']:.3f} |")
        for synth in ["vantorel3"] + labelled:
            if synth in base:
                print(f"goals of {synth}: " + "; ".join(
                    f"{name}: {'met' if ok else 'MISSED'}" for name, ok in goals_of(base[synth], base)))


def goals_of(ours, base):
    """Every goal of ours against the peers' figures of one table, as (name, met) pairs."""
    goals = []
    for key, label in (("pairs", "Column Pair Trends"), ("efficacy", "efficacy ratio")):
        for peer in ("tvae", "ctgan"):
            if peer in base:
                goals.append((f"{label} >= {peer}", ours[key] >= base[peer][key]))
        if "tabularargn" in base:
            goals.append((f"{label} within 0.05 of tabularargn", ours[key] >= base["tabularargn"][key] - 0.05))
    if "independent" in base:
        goals.append(("overall > independent", ours["overall"] > base["independent"]["overall"]))
    if "tvae" in base:
        tvae = base["tvae"]
        goals.append(("fit time <= tvae", ours["fit_s"] <= tvae["fit_s"]))
        goals.append(("peak memory <= tvae", ours["peak_mib"] <= tvae["peak_mib"]))
        goals.append(("sample rows/s >= tvae", ours["sample_rows_per_s"] >= tvae["sample_rows_per_s"]))
    return goals


if __name__ == "__main__":
    main()
