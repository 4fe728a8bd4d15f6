#!/bin/bash
# libqtd as other projects see it once installed. Installs the build tree
# BUILD into a scratch prefix, then builds and runs the C example (the
# README's) and a C++ program against it, each with the shared and the
# static library, through find_package(qtd) and through pkg-config. Then
# the same from a build of SOURCE with the static library alone
# (QTDPACK_SHARED off); and the installed programs and the Python module
# from a prefix moved elsewhere.
set -euo pipefail
build="$1"
source="$2"
version="$3"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# The README's C example is consumer.c, line for line.
example="$(sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d')"
[ "$example" = "$(cat "$here/consumer.c")" ] || fail "the README's C example differs from tests/consumer/consumer.c"

expected_c="libqtd $version: document \"Poem\" by A. Writer, 202612221200, storage LZW, 47 bytes of text"
# "ab": 'a', 'b' and END_CODE, 9 bits each, least significant bit first.
expected_cxx="libqtd $version from C++: stream 61c40404, text ab"
expected_python="libqtd $version from Python: document \"Poem\" by A. Writer, 202612221200, storage LZW, 47 bytes of text, stream 61c40404"

# check NAME PROGRAM LANGUAGE: PROGRAM prints the line expected of LANGUAGE.
check() {
  local want="$expected_c"
  [ "$3" = CXX ] && want="$expected_cxx"
  local got
  got="$("$2")" || fail "$1: failed with status $?, printing: $got"
  [ "$got" = "$want" ] || fail "$1 printed: $got"
}

# consume PREFIX SHARED: every form against the libqtd installed in
# PREFIX; SHARED says whether it holds the shared library.
consume() {
  local prefix="$1" shared="$2" language
  local pcdir
  pcdir="$(dirname "$(find "$prefix" -name qtd.pc)")"
  for language in C CXX; do
    local out="$work/cmake-$language-$(basename "$prefix")"
    cmake -S "$here" -B "$out" -DLANGUAGE="$language" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$out" >/dev/null
    # find_package: the programs run as built (CMake gives them the
    # library's directory as their run path).
    check "find_package, qtd::qtd, $language" "$out/shared" "$language"
    check "find_package, qtd::qtd_static, $language" "$out/static" "$language"
  done
  export PKG_CONFIG_PATH="$pcdir"
  local libdir
  libdir="$(pkg-config --variable=libdir qtd)"
  local c=(cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c")
  local cxx=(c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer.cpp")
  # pkg-config: the shared library where there is one (found at run time
  # through LD_LIBRARY_PATH, as the README says), else the static one.
  "${c[@]}" -o "$work/pc-c" $(pkg-config --cflags --libs qtd)
  "${cxx[@]}" -o "$work/pc-cxx" $(pkg-config --cflags --libs qtd)
  LD_LIBRARY_PATH="$libdir" check "pkg-config, C" "$work/pc-c" C
  LD_LIBRARY_PATH="$libdir" check "pkg-config, C++" "$work/pc-cxx" CXX
  if [ "$shared" = yes ]; then
    # (ldd's output taken whole first: grep -q ending the pipe early would
    # fail it under pipefail.)
    local linked
    linked="$(ldd "$work/pc-c")"
    grep -q "libqtd.so.${version%%.*} " <<<"$linked" || fail "pkg-config: not linked with the shared libqtd"
  fi
  # pkg-config --static: a program linked whole, libqtd and its C++ runtime
  # and threads included.
  "${c[@]}" -o "$work/pcs-c" -static $(pkg-config --static --cflags --libs qtd)
  "${cxx[@]}" -o "$work/pcs-cxx" -static $(pkg-config --static --cflags --libs qtd)
  check "pkg-config --static, C" "$work/pcs-c" C
  check "pkg-config --static, C++" "$work/pcs-cxx" CXX
  unset PKG_CONFIG_PATH
}

cmake --install "$build" --prefix "$work/full" >/dev/null
consume "$work/full" yes

# The static library alone.
cmake -S "$source" -B "$work/static-build" -DCMAKE_BUILD_TYPE=Release -DQTDPACK_SHARED=OFF \
  -DQTDPACK_TESTS=OFF -DQTDPACK_VIEWER=OFF >/dev/null
cmake --build "$work/static-build" --target qtd_static -j2 >/dev/null
cmake --install "$work/static-build" --prefix "$work/static" --component library >/dev/null
[ -z "$(find "$work/static" -name 'libqtd.so*')" ] || fail "a static-only build installed a shared libqtd"
consume "$work/static" no

# The installed programs run from wherever the prefix lies.
mv "$work/full" "$work/moved"
status=0
env -u LD_LIBRARY_PATH "$work/moved/bin/qtdpack" >/dev/null || status=$?
[ "$status" = 201 ] || fail "qtdpack from a moved prefix: status $status, not its usage status 201"
for program in qtdcat qtd; do
  env -u LD_LIBRARY_PATH "$work/moved/bin/$program" --version >/dev/null || fail "$program does not run from a moved prefix"
done
# The Python module, on PYTHONPATH as the README says, loads the library
# of its own prefix.
python_dir="$(dirname "$(dirname "$(find "$work/moved" -path "*/qtd/__init__.py")")")"
got="$(env -u QTD_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$python_dir" python3 "$here/consumer.py")" ||
  fail "the Python consumer failed: $got"
[ "$got" = "$expected_python" ] || fail "the Python consumer printed: $got"
echo "consumer: C and C++, shared and static, through find_package and pkg-config; Python"
