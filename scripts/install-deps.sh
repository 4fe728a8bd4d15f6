#!/bin/sh
# Installs with apt-get what the build needs and this machine lacks; does
# nothing when everything is there. Groups:
#   (none)     the programs and the viewer: cmake, g++, the WebAssembly
#              toolchain of the viewer's module
#   tests      also what the test suite needs (GoogleTest, pytest, Dask's
#              distributed, the manual's and the completion's tools,
#              Chromium and Node)
#   sanitize   also clang's sanitizer and fuzzer runtimes
# Runs apt-get through sudo when not run as root.
set -eu

need=""
# want PACKAGE CHECK...: PACKAGE is needed when CHECK fails.
want() {
  package="$1"
  shift
  "$@" >/dev/null 2>&1 || need="$need $package"
}
has() { command -v "$1"; }
has_any() { for p in "$@"; do command -v "$p" && return 0; done; return 1; }
has_glob() { for f in $1; do [ -e "$f" ] && return 0; done; return 1; }

want cmake has cmake
want g++ has g++
# The viewer's WebAssembly module.
want clang has clang++
want lld has wasm-ld
want llvm has_any llvm-ar llvm-ar-14
want wasi-libc test -f /usr/lib/wasm32-wasi/libc.a
want "libc++-14-dev-wasm32 libc++abi-14-dev-wasm32" test -f /usr/lib/wasm32-wasi/libc++.a
want libclang-rt-14-dev-wasm32 has_glob "/usr/lib/llvm-*/lib/clang/*/lib/wasi/libclang_rt.builtins-wasm32.a"

tests() {
  want libgtest-dev test -f /usr/include/gtest/gtest.h
  want pkgconf has pkg-config
  want python3 has python3
  # pytest in the python3 on the PATH or in the system's.
  has_pytest() { python3 -c "import pytest" || /usr/bin/python3 -c "import pytest"; }
  want python3-pytest has_pytest
  # The Python package's test: its wheel built and installed offline by the
  # system's python3, with its pytest, setuptools, wheel and pip.
  case "$need" in *python3-pytest*) ;; *) want python3-pytest /usr/bin/python3 -c "import pytest" ;; esac
  want python3-setuptools /usr/bin/python3 -c "import setuptools"
  want python3-wheel /usr/bin/python3 -c "import wheel"
  want python3-pip /usr/bin/python3 -m pip --version
  # The Dask recipe's test: a LocalCluster of Dask's distributed.
  want python3-distributed /usr/bin/python3 -c "import distributed"
  want bash-completion test -f /usr/share/bash-completion/bash_completion
  want groff-base has groff
  want man-db has man
  want file has file
  # The viewer's tests in headless Chromium, and a font for the page's text
  # in their screenshots (chromium only recommends one).
  want chromium test -x /usr/bin/chromium
  want fonts-dejavu-core test -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  want nodejs has node
  # The npm package's test packs it (npm pack --dry-run).
  want npm has npm
}
for group in "$@"; do
  case "$group" in
    tests) tests ;;
    sanitize)
      tests
      want libclang-rt-14-dev has_glob "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"
      ;;
    *) echo "$0: unknown group: $group" >&2; exit 2 ;;
  esac
done

[ -n "$need" ] || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "$0: installing$need"
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need >/dev/null
