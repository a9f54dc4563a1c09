#!/usr/bin/env bash
# Builds the Debian packages of a build tree with cpack, checks what each one
# holds (the runtime package only the versioned library, the -dev package the
# link, static library and package files and a dependency on the runtime
# package of the same version, the tools package every executable with its
# compressed manual page and, when one links libzarp.so, a dependency on the
# runtime package; copyright and changelog in each, binaries stripped),
# unpacks them into a scratch root with dpkg -x, builds and runs the C host
# against the unpacked tree through zarp.pc and through find_package(zarp),
# checks that together they hold what a plain cmake --install installs, and
# runs lintian, failing on errors (warnings are shown).
# Exits 77 (skipped) when a program it needs is missing.
# Usage: deb_packages.sh BUILD_DIR SOURCE_DIR CC [CMAKE [GENERATOR [CPACK]]]
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=${4:-cmake} generator=${5:-Ninja} cpack=${6:-cpack}

for tool in "$cpack" dpkg dpkg-deb lintian pkg-config readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool not found (scripts/setup installs it)"
    exit 77
  fi
done

fail() {
  echo "FAILED: $*"
  exit 1
}

work="$build/packaging-test"
rm -rf "$work"
mkdir -p "$work/debs" "$work/root"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }

shopt -s nullglob
runtime_debs=("$work"/debs/libzarp[0-9]*_*.deb)
dev_debs=("$work"/debs/libzarp-dev_*.deb)
tools_debs=("$work"/debs/zarp-tools_*.deb)
all_debs=("$work"/debs/*.deb)
shopt -u nullglob
[ ${#runtime_debs[@]} -eq 1 ] && [ ${#dev_debs[@]} -eq 1 ] && [ ${#tools_debs[@]} -eq 1 ] &&
  [ ${#all_debs[@]} -eq 3 ] || fail "expected libzarpN, libzarp-dev and zarp-tools, got: ${all_debs[*]##*/}"
runtime=${runtime_debs[0]} dev=${dev_debs[0]} tools=${tools_debs[0]}

field() { dpkg-deb -f "$1" "$2"; }
# Paths inside a package, without the leading "./".
files() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
# (grep reads all its input, so that no writer of a pipe dies of SIGPIPE.)
has() { grep "$@" >/dev/null; }
holds() { files "$1" | has -E "$2" || fail "$(basename "$1") holds no $2"; }
lacks() { ! files "$1" | has -E "$2" || fail "$(basename "$1") holds $2"; }

# ---- what each package holds ------------------------------------------------
version=$(field "$runtime" Version)
runtime_name=$(field "$runtime" Package)
for deb in "${all_debs[@]}"; do
  name=$(field "$deb" Package)
  [ "$(field "$deb" Version)" = "$version" ] || fail "$name has version $(field "$deb" Version)"
  holds "$deb" "^usr/share/doc/$name/copyright$"
  holds "$deb" "^usr/share/doc/$name/changelog\.Debian\.gz$"
  lacks "$deb" '^usr/local/|^debian/'
  ! files "$deb" | grep '^usr/share/man/.*[^/]$' | has -v '\.gz$' ||
    fail "$name holds manual pages that are not compressed"
done
holds "$runtime" '^usr/lib/(.*/)?libzarp\.so\.[0-9]+\.[0-9]+\.[0-9]+$'
lacks "$runtime" '^usr/lib/(.*/)?libzarp\.so$|^usr/include/|^usr/bin/'
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs | has -E "^libzarp [0-9]+ $runtime_name " ||
  fail "$runtime_name has no shlibs entry for libzarp"
for path in '^usr/lib/(.*/)?libzarp\.so$' '^usr/lib/(.*/)?libzarp\.a$' \
  '^usr/lib/(.*/)?pkgconfig/zarp\.pc$' '^usr/lib/(.*/)?cmake/zarp/zarpConfig\.cmake$' \
  '^usr/include/zarp\.h$' '^usr/include/zarp/version\.h$'; do
  holds "$dev" "$path"
done
lacks "$dev" '^usr/lib/(.*/)?libzarp\.so\.'
field "$dev" Depends | has -F "$runtime_name (= $version)" ||
  fail "libzarp-dev does not depend on $runtime_name (= $version): $(field "$dev" Depends)"
holds "$tools" '^usr/bin/zarp-exclude-compile$'
for exe in $(files "$tools" | grep '^usr/bin/.'); do
  holds "$tools" "^usr/share/man/man1/${exe#usr/bin/}\.1\.gz$"
done

# ---- unpacked tree ------------------------------------------------------------
root="$work/root"
for deb in "${all_debs[@]}"; do dpkg -x "$deb" "$root"; done
# A tool linked to libzarp.so needs the runtime package (from its shlibs entry).
for exe in "$root"/usr/bin/*; do
  readelf -d "$exe" | has 'NEEDED.*\[libzarp\.so\.' || continue
  field "$tools" Depends | has -F "$runtime_name (>= $version)" ||
    fail "zarp-tools has ${exe##*/} linked to libzarp.so but Depends: $(field "$tools" Depends)"
done
for elf in "$root"/usr/bin/* "$root"/usr/lib/libzarp.so.*.*.* "$root"/usr/lib/*/libzarp.so.*.*.*; do
  [ -f "$elf" ] && [ ! -L "$elf" ] || continue
  ! readelf -S "$elf" | has -E '\.symtab|\.debug_' || fail "${elf#"$root"/} is not stripped"
done
pcdir=$(find "$root/usr" -name zarp.pc -printf '%h\n' | head -n 1)
libdir=$(dirname "$pcdir")

# Runs a host; a shared one must load the unpacked libzarp.so (through
# LD_LIBRARY_PATH only), a static one none at all.
run_host() {
  local exe=$1 kind=$2
  if [ "$kind" = static ]; then
    ! readelf -d "$exe" | has 'libzarp\.so' || fail "$exe needs libzarp.so"
    "$exe"
  else
    LD_LIBRARY_PATH="$libdir" "$exe"
    [ "$(LD_LIBRARY_PATH="$libdir" ldd "$exe" | awk '/libzarp\.so/ {print $3}')" \
      -ef "$libdir/libzarp.so" ] || fail "$exe does not use the unpacked libzarp.so"
  fi
}

upstream=${version%-*}
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zarp)
"$cc" -std=c11 -Wall -Wextra -Werror -DZARP_EXPECTED_VERSION="\"$upstream\"" \
  "$src/tests/abi/host_program.c" $flags -o "$work/pc_host"
run_host "$work/pc_host" shared

"$cmake" -S "$src/tests/abi/cmake_host" -B "$work/cmake_host" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cmake_host.log" 2>&1 ||
  { cat "$work/cmake_host.log"; fail "find_package(zarp) project does not configure"; }
has -F "zarp_DIR:PATH=$root/usr/" "$work/cmake_host/CMakeCache.txt" ||
  fail "find_package(zarp) did not find the unpacked package: $(grep zarp_DIR "$work/cmake_host/CMakeCache.txt")"
"$cmake" --build "$work/cmake_host" >>"$work/cmake_host.log" 2>&1 ||
  { cat "$work/cmake_host.log"; fail "find_package(zarp) project does not build"; }
run_host "$work/cmake_host/host_shared" shared
run_host "$work/cmake_host/host_static" static

# ---- the packages together hold what a plain install installs ------------------
# (an install rule without a packaged component would be missing from them).
"$cmake" --install "$build" --prefix "$work/plain/usr" >/dev/null
(cd "$work/plain" && find . ! -type d | sed 's|^\./||' | sort) >"$work/plain.list"
for deb in "${all_debs[@]}"; do files "$deb"; done | grep -v '/$' |
  grep -v '^usr/share/doc/' | sed -E 's|^(usr/share/man/.*)\.gz$|\1|' | sort >"$work/packaged.list"
diff "$work/plain.list" "$work/packaged.list" >"$work/install.diff" ||
  { cat "$work/install.diff"; fail "the packages do not hold what cmake --install installs"; }

# ---- lintian ------------------------------------------------------------------
if ! lintian --fail-on error "${all_debs[@]}" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
grep -E '^[EW]: ' "$work/lintian.log" || true
echo "packages ${all_debs[*]##*/} install and link through zarp.pc and find_package(zarp)"
