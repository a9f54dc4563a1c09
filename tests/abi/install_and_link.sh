#!/usr/bin/env bash
# Installs the build tree into a private prefix, builds a small C program
# against it through zarp.pc and runs it: the way a host module links.
# Usage: install_and_link.sh BUILD_DIR SOURCE_DIR CC
set -euo pipefail
build=$1 src=$2 cc=$3
prefix="$build/install-test/prefix"
rm -rf "$build/install-test"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name zarp.pc -printf '%h\n' | head -n 1)
test -n "$libdir" || { echo "zarp.pc not installed"; exit 1; }
test -f "$prefix/include/zarp.h" || { echo "zarp.h not installed"; exit 1; }
test -x "$prefix/bin/zarp-exclude-compile" || { echo "tool not installed"; exit 1; }
export PKG_CONFIG_PATH="$libdir"
# The .pc file names the configured prefix; point it at the test prefix.
flags=$(pkg-config --define-variable=prefix="$prefix" --cflags --libs zarp)
"$cc" -std=c11 -Wall -Wextra -Werror "$src/tests/abi/host_program.c" $flags \
  -o "$build/install-test/host_program"
LD_LIBRARY_PATH="$prefix/lib:$(dirname "$libdir")" "$build/install-test/host_program"
# The static library links too, with its private requirements.
sflags=$(pkg-config --define-variable=prefix="$prefix" --static --cflags --libs zarp)
"$cc" -std=c11 "$src/tests/abi/host_program.c" "$libdir/../libzarp.a" $sflags \
  -o "$build/install-test/host_program_static"
"$build/install-test/host_program_static"
