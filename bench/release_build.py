"""The benchmarks time the release build: they refuse to run on another one.

scripts/setup.sh builds the quicker Develop build by default; build the
release one with `VANTOREL_BUILD_TYPE=Release bash scripts/setup.sh`.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def build_type():
    """The CMake build type of the in-place build, or None when there is none."""
    cache = ROOT / os.environ.get("VANTOREL_BUILD_DIR", "build/dev") / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                return line.split("=", 1)[1].strip()
    return None


def require_release_build():
    found = build_type()
    if found != "Release":
        sys.exit(
            f"The benchmarks time the release build; the in-place build is {found or 'missing'}. "
            "Build it with: VANTOREL_BUILD_TYPE=Release bash scripts/setup.sh"
        )
