#!/usr/bin/env bash
# The main job: does all set-up on a fresh machine (as for the tests), writes
# the bundled example table to CSV, runs the `synthesize` command line on it,
# and prints where the synthetic table is with a comparison of the real and
# the synthetic columns.
#
#   bash scripts/main_job.sh [output folder] [epochs] [batch size]
#
# The output folder (build/main_job by default) receives real.csv, the
# synthetic table as a directory of CSV part files (synthetic/) and
# config.yaml, the default configuration that `synthesize -g` wrote for it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT=${1:-build/main_job}
EPOCHS=${2:-60}
BATCH=${3:-50}

bash scripts/setup.sh >/dev/null
# TensorFlow's start-up notices are not part of the job's output.
export TF_CPP_MIN_LOG_LEVEL=${TF_CPP_MIN_LOG_LEVEL:-2}
PY=$ROOT/.venv/bin/python
# The set-up writes the console script, as `pip install .` would.
synthesize() { "$ROOT/.venv/bin/synthesize" "$@"; }

mkdir -p "$OUT"
"$PY" - "$OUT/real.csv" <<'PYEOF'
import sys
from vantorel_datasets import tables

tables.mixed.load().to_csv(sys.argv[1], index=False)
PYEOF

echo "== synthesize $OUT/real.csv -g $OUT/config.yaml"
synthesize "$OUT/real.csv" -g "$OUT/config.yaml" 2> "$OUT/spark.log"
echo "== synthesize $OUT/real.csv -c $OUT/config.yaml -o $OUT/synthetic -e $EPOCHS -bs $BATCH"
synthesize "$OUT/real.csv" -c "$OUT/config.yaml" -o "$OUT/synthetic" -e "$EPOCHS" -bs "$BATCH" 2>> "$OUT/spark.log" |
  grep -v '^$' | tail -n 3

"$PY" - "$OUT/real.csv" "$OUT/synthetic" <<'PYEOF'
import glob
import os
import sys

import pandas as pd

real_path, synthetic_dir = sys.argv[1], sys.argv[2]
real = pd.read_csv(real_path)
parts = sorted(glob.glob(os.path.join(synthetic_dir, "part-*.csv")))
synthetic = pd.concat([pd.read_csv(p) for p in parts], ignore_index=True)

print(f"\nSynthetic table: {os.path.abspath(synthetic_dir)}/ ({len(parts)} CSV part file(s), "
      f"{len(synthetic)} rows; the real table has {len(real)})\n")
print(f"{'column':<8} {'':<10} {'real':>22} {'synthetic':>22}")
for column in real.columns:
    r, s = real[column], synthetic[column]
    if column == "DOB":
        r, s = pd.to_datetime(r), pd.to_datetime(s)
        rows = [("median", r.median().date(), s.median().date()),
                ("range", f"{r.min().year}-{r.max().year}", f"{s.min().year}-{s.max().year}")]
    elif pd.api.types.is_numeric_dtype(r):
        rows = [("mean", f"{r.mean():.2f}", f"{s.mean():.2f}"), ("std", f"{r.std():.2f}", f"{s.std():.2f}")]
    else:
        rs, ss = r.value_counts(normalize=True), s.value_counts(normalize=True)
        shares = lambda v: " ".join(f"{k}:{v.get(k, 0):.0%}" for k in sorted(rs.index))
        rows = [("shares", shares(rs), shares(ss))]
    rows.append(("missing", f"{r.isna().mean():.0%}", f"{s.isna().mean():.0%}"))
    for i, (label, a, b) in enumerate(rows):
        print(f"{column if i == 0 else '':<8} {label:<10} {str(a):>22} {str(b):>22}")
print(f"\nCorrelation of age and income: real {real['age'].corr(real['income']):.2f}, "
      f"synthetic {synthetic['age'].corr(synthetic['income']):.2f}")
PYEOF
