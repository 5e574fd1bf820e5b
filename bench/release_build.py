"""The benchmarks time the release build: they refuse to run on another one.

scripts/setup.sh builds the quicker Develop build by default; build the
release one with `VANTOREL_BUILD_TYPE=Release bash scripts/setup.sh`.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def require_release_build():
    cache = ROOT / os.environ.get("VANTOREL_BUILD_DIR", "build/dev") / "CMakeCache.txt"
    build_type = None
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1].strip()
    if build_type != "Release":
        sys.exit(
            f"The benchmarks time the release build; the in-place build is {build_type or 'missing'}. "
            "Build it with: VANTOREL_BUILD_TYPE=Release bash scripts/setup.sh"
        )
