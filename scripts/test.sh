#!/usr/bin/env bash
# Does all set-up on a fresh machine, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Two worker processes by default (VANTOREL_TEST_WORKERS; 0 runs the tests in
# this process), the tests of the shared Spark session all on one of them.
# The tests that start a TensorFlow cluster run afterwards, alone: a training
# task reserves a port and frees it for TensorFlow's server, and a test running
# beside it could take that port in between.
PYTEST=(.venv/bin/python -m pytest -q -p no:cacheprovider)
rest=0 cluster=0
"${PYTEST[@]}" -n "${VANTOREL_TEST_WORKERS:-2}" --dist loadgroup -m "not tf_cluster" tests "$@" || rest=$?
"${PYTEST[@]}" -m tf_cluster tests "$@" || cluster=$?
# Exit status 5 is pytest's "no test chosen": fine for one pass, not for both.
if [ "$rest" -eq 5 ] && [ "$cluster" -eq 5 ]; then exit 5; fi
[ "$rest" -eq 5 ] && rest=0
[ "$cluster" -eq 5 ] && cluster=0
[ "$rest" -ne 0 ] && exit "$rest"
exit "$cluster"
