#!/usr/bin/env bash
# Installs the build tree into a prefix chosen only now (cmake --install
# --prefix), moves the installed tree elsewhere so that no path of either the
# configured or the chosen prefix can be relied on, and builds and runs a small
# C host against it the two ways a host module links: through zarp.pc (shared
# and --static) and through a CMake project with find_package(zarp)
# (zarp::zarp and zarp::zarp_static; without the static library's pkg-config
# dependencies, zarp::zarp alone, and a clear refusal of COMPONENTS static).
# Usage: install_and_link.sh BUILD_DIR SOURCE_DIR CC [CMAKE [GENERATOR]]
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=${4:-cmake} generator=${5:-Ninja}
work="$build/install-test"
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/chosen" >/dev/null
mv "$work/chosen" "$work/moved"
prefix="$work/moved"

fail() {
  echo "$*"
  exit 1
}
pcdir=$(find "$prefix" -name zarp.pc -printf '%h\n' | head -n 1)
test -n "$pcdir" || fail "zarp.pc not installed"
libdir=$(dirname "$pcdir")
test -f "$prefix/include/zarp.h" || fail "zarp.h not installed"
test -f "$prefix/include/zarp/version.h" || fail "zarp/version.h not installed"
test -x "$prefix/bin/zarp-exclude-compile" || fail "tool not installed"
test -f "$libdir/cmake/zarp/zarpConfig.cmake" || fail "CMake package not installed"

# Runs a host and checks that it uses the installed library: the shared one
# (found through LD_LIBRARY_PATH only) or none at all.
run_host() {
  local exe=$1 kind=$2
  if [ "$kind" = static ]; then
    ! readelf -d "$exe" | grep -q 'libzarp\.so' || fail "$exe needs libzarp.so"
    "$exe"
  else
    LD_LIBRARY_PATH="$libdir" "$exe"
    [ "$(LD_LIBRARY_PATH="$libdir" ldd "$exe" | awk '/libzarp\.so/ {print $3}')" \
      -ef "$libdir/libzarp.so" ] || fail "$exe does not use the installed libzarp.so"
  fi
}

# ---- pkg-config ------------------------------------------------------------
export PKG_CONFIG_PATH="$pcdir"
version=$(pkg-config --modversion zarp)
[ "$(pkg-config --variable=includedir zarp)" -ef "$prefix/include" ] ||
  fail "zarp.pc: includedir $(pkg-config --variable=includedir zarp) is not $prefix/include"
[ "$(pkg-config --variable=libdir zarp)" -ef "$libdir" ] ||
  fail "zarp.pc: libdir $(pkg-config --variable=libdir zarp) is not $libdir"
flags=$(pkg-config --cflags --libs zarp)
"$cc" -std=c11 -Wall -Wextra -Werror -DZARP_EXPECTED_VERSION="\"$version\"" \
  "$src/tests/abi/host_program.c" $flags -o "$work/pc_shared"
run_host "$work/pc_shared" shared
# The static library, with the private requirements the .pc file lists.
sflags=$(pkg-config --static --cflags --libs zarp | sed 's/-lzarp\b/-l:libzarp.a/')
"$cc" -std=c11 -Wall -Wextra -Werror -DZARP_EXPECTED_VERSION="\"$version\"" \
  "$src/tests/abi/host_program.c" $sflags -o "$work/pc_static"
run_host "$work/pc_static" static
unset PKG_CONFIG_PATH

# ---- CMake package ---------------------------------------------------------
"$cmake" -S "$src/tests/abi/cmake_host" -B "$work/cmake_host" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake_host.log" 2>&1 ||
  { cat "$work/cmake_host.log"; fail "find_package(zarp) project does not configure"; }
"$cmake" --build "$work/cmake_host" >>"$work/cmake_host.log" 2>&1 ||
  { cat "$work/cmake_host.log"; fail "find_package(zarp) project does not build"; }
run_host "$work/cmake_host/host_shared" shared
run_host "$work/cmake_host/host_static" static
# The static library's dependencies hidden from pkg-config.
mkdir "$work/no_pc"
PKG_CONFIG_LIBDIR="$work/no_pc" "$cmake" -S "$src/tests/abi/cmake_host" -B "$work/shared_only" \
  -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" -DHOST_STATIC=OFF \
  >"$work/shared_only.log" 2>&1 ||
  { cat "$work/shared_only.log"; fail "find_package(zarp) needs the static dependencies"; }
"$cmake" --build "$work/shared_only" >>"$work/shared_only.log" 2>&1 ||
  { cat "$work/shared_only.log"; fail "zarp::zarp does not build without them"; }
run_host "$work/shared_only/host_shared" shared
if PKG_CONFIG_LIBDIR="$work/no_pc" "$cmake" -S "$src/tests/abi/cmake_host" -B "$work/no_static" \
  -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >"$work/no_static.log" 2>&1; then
  fail "COMPONENTS static accepted without libpcre, libhs and libcrypto"
fi
grep -q "zarp::zarp_static needs the pkg-config modules" "$work/no_static.log" ||
  { cat "$work/no_static.log"; fail "COMPONENTS static refused without naming the modules"; }
echo "installed tree links through zarp.pc and find_package(zarp), version $version"
