#!/usr/bin/env bash
# Usage: host/php/run-tests.sh [BUILD_DIR] [--build-only]
# Builds the PHP extension against the library of a CMake build tree (default
# build/test, the tree scripts/test uses), builds the test rules into that
# tree's private fixed-path root and runs the .phpt tests with PHP's own
# run-tests.php. Skips with a message when PHP 8.2's development files are not
# installed (scripts/setup installs them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$top/build/test
build_only=0
for arg in "$@"; do
  case $arg in
    --build-only) build_only=1 ;;
    *) build=$(cd "$arg" && pwd) ;;
  esac
done

php=$(command -v php8.2 || true)
php_config=$(command -v php-config8.2 || true)
phpize=$(command -v phpize8.2 || true)
if [ -z "$php" ] || [ -z "$php_config" ] || [ -z "$phpize" ]; then
  echo "php extension tests skipped: php8.2-dev and php8.2-cli are not installed"
  exit 0
fi
run_tests=$("$php_config" --prefix)/lib/php/$("$php_config" --phpapi)/build/run-tests.php
if [ ! -f "$run_tests" ]; then
  echo "php extension tests skipped: run-tests.php not found (php8.2-dev)"
  exit 0
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "run-tests.sh: $build is not a configured CMake build tree" >&2
  exit 1
fi
root=$(sed -n 's/^ZARP_PATH_ROOT:STRING=//p' "$build/CMakeCache.txt")
if [ -z "$root" ]; then
  echo "run-tests.sh: $build has no private root (configure it with -DZARP_PATH_ROOT)" >&2
  exit 1
fi
jobs=${ZARP_JOBS:-4}

# The library and the rules tool, installed into a staging prefix whose zarp.pc
# the extension's configure finds.
# (The CMake target zarp_php_ext has built them already and says so.)
if [ -z "${ZARP_PHP_SKIP_LIB_BUILD:-}" ]; then
  cmake --build "$build" -j "$jobs" --target zarp zarp_static zarp-rules-build
fi
stage=$build/php/stage
rm -rf "$stage"
for component in runtime dev; do
  cmake --install "$build" --prefix "$stage" --component "$component" >/dev/null
done

# The extension, built the way PHP extensions are, in a copy of its sources.
ext=$build/php/ext
rm -rf "$ext"
mkdir -p "$ext"
cp "$here"/config.m4 "$here"/*.c "$here"/*.h "$ext"/
(
  cd "$ext"
  "$phpize" >phpize.log 2>&1 || { cat phpize.log; exit 1; }
  PKG_CONFIG_PATH=$stage/lib/pkgconfig ./configure --with-php-config="$php_config" \
    --enable-zarp >configure.log 2>&1 || { cat configure.log; exit 1; }
  # Warnings are errors for the extension's own sources, not for configure's probes.
  make -j "$jobs" CFLAGS="-g -O2 -Werror" >make.log 2>&1 || { cat make.log; exit 1; }
)
echo "php extension built: $ext/modules/zarp.so"
[ "$build_only" = 1 ] && exit 0

# The test rules, at the library's fixed paths below the private root, which
# starts empty: files other tests of the tree left there (rules in the second
# location, an exclusion pattern, whitelists) would change what loads.
# Test outputs stay in a scratch copy of the tests; per-script rules name
# scripts by their full path, so that part of the ruleset is written here.
work=$build/php/tests
rm -rf "$work"
cp -r "$here/tests" "$work"
cat >"$work/rules/script-rules.yaml" <<YAML
script_rules:
  - scripts: ["$work/server_root/a.php"]
    rules:
      - {id: 9201, name: test-per-script, functions: [system], params: {pattern: '.*zarp-script-only'}}
YAML
rules_dir=$root/usr/share/zarp-php-opts
rm -rf "$rules_dir"
mkdir -p "$rules_dir"
"$build/tools/rules-build/zarp-rules-build" --out "$rules_dir" "$work/rules"
log=$build/php/run-tests.log
set +e
NO_INTERACTION=1 TEST_PHP_EXECUTABLE=$php ZARP_TEST_RULES_DIR=$rules_dir \
  ZARP_TEST_EXTENSION=$ext/modules/zarp.so \
  "$php" "$run_tests" -q --no-color --show-diff -j"$jobs" -d extension="$ext/modules/zarp.so" "$work" \
  >"$log" 2>&1
status=$?
set -e
sed -n '/^Number of tests/,$p' "$log"
grep -E '^(FAIL|SKIP|BORK|LEAK)' "$log" || true
passed=$(sed -n 's/^Tests passed *: *\([0-9]*\).*/\1/p' "$log")
failed=$(sed -n 's/^Tests failed *: *\([0-9]*\).*/\1/p' "$log")
passed=${passed:-0}
failed=${failed:-0}
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ] ||
  grep -q 'BORKED TEST SUMMARY' "$log"; then
  cat "$log"
  echo "phpt: $passed passed, $failed failed"
  exit 1
fi
echo "phpt: $passed passed, $failed failed"
