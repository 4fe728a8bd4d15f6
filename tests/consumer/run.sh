#!/bin/bash
# Installs the build tree BUILD into a scratch prefix, then builds and runs
# the consumer program against it twice: through find_package(qtd) and
# through pkg-config.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir="$(dirname "$(find "$work/prefix" -name qtd.pc)")/.."
expected='libqtd 2.0.0: document "Poem" by A. Writer, 202612221200, storage LZW, 47 bytes of text'

cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
got="$(LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer")"
[ "$got" = "$expected" ] || { echo "find_package build printed: $got"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" "$here/consumer.c" $(pkg-config --cflags --libs qtd)
got="$(LD_LIBRARY_PATH="$libdir" "$work/consumer-pc")"
[ "$got" = "$expected" ] || { echo "pkg-config build printed: $got"; exit 1; }
echo "consumer: find_package and pkg-config builds both read their document back"
