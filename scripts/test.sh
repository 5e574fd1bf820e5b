#!/usr/bin/env bash
# Does all set-up on a fresh machine, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Two workers by default (VANTOREL_TEST_WORKERS, 0 runs in this process); the
# tests of the shared Spark session all run on one of them.
exec .venv/bin/python -m pytest -q -p no:cacheprovider -n "${VANTOREL_TEST_WORKERS:-2}" --dist loadgroup tests "$@"
