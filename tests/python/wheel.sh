#!/bin/bash
# The Python package as pip installs it: `pip install SOURCE` into a fresh
# virtual environment of PYTHON, offline and with the system's setuptools,
# the wheel carrying the libqtd.so.3 of the CMake build BUILD; then the
# tests of tests/python from there, with nothing on PYTHONPATH, no
# QTD_LIBRARY and no LD_LIBRARY_PATH. The source tree gains no file.
# Usage: wheel.sh BUILD SOURCE VERSION PYTHON [PYTEST ARGUMENT...] (VERSION:
# CMake's project's; the arguments name the tests, all of tests/python
# where none are given).
set -euo pipefail
build="$1"
source="$2"
version="$3"
python="$4"
shift 4
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

unset PYTHONPATH QTD_LIBRARY LD_LIBRARY_PATH
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
# The system's pytest, setuptools, wheel and pip serve the environment.
"$python" -m venv --system-site-packages --without-pip "$work/venv"
stamp="$work/stamp"
touch "$stamp"
(cd "$work" && QTDPACK_BUILD_DIR="$build" "$work/venv/bin/python" -m pip install --quiet --no-index \
  --no-build-isolation "$source") || fail "pip install of $source failed"
# What setuptools leaves by default: build/lib and build/bdist.* (build/ may
# be CMake's), dist/, *.egg-info.
left="$(find "$source" -maxdepth 2 -newer "$stamp" \( -name '*.egg-info' -o -path "$source/dist" \
  -o -path "$source/build/lib*" -o -path "$source/build/bdist*" \) -print)"
[ -z "$left" ] || fail "pip install left files in the source tree: $left"

cd "$work"
[ $# -gt 0 ] || set -- "$source/tests/python"
QTDPACK_VERSION="$version" exec "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
