# The extension and the rules of one build tree, for the WordPress tests;
# sourced after site.sh.

# Builds the extension against BUILD_DIR's library (the build is quick and
# keeps the test from running an older one) and prints its path; prints why
# there is none and returns 1 when PHP's development files are missing, 2 when
# the build or loading failed. ZARP_PHP_EXTENSION names a file to use instead.
find_extension() {
  local build=$1 so=${ZARP_PHP_EXTENSION:-$1/php/ext/modules/zarp.so} out
  if [ -z "${ZARP_PHP_EXTENSION:-}" ]; then
    out=$("$top/host/php/run-tests.sh" "$build" --build-only 2>&1) ||
      { printf '%s\n' "$out" >&2; echo "building the PHP extension failed"; return 2; }
    if [ ! -f "$so" ]; then
      printf '%s\n' "$out" | tail -n 1
      return 1
    fi
  fi
  if [ ! -f "$so" ]; then
    echo "$so does not exist"
    return 2
  fi
  # The module list is read whole first: with pipefail, grep -q leaving early
  # would fail the pipeline through PHP's broken pipe.
  local modules
  modules=$(php -d extension="$so" -m 2>&1) || true
  if ! grep -qx zarp <<<"$modules"; then
    php -d extension="$so" -m >&2 || true
    echo "PHP does not load $so"
    return 2
  fi
  echo "$so"
}

# The sample ruleset into the build tree's private root, where its libzarp
# looks for rules.
build_rules() {
  "$1/tools/rules-build/zarp-rules-build" "$top/rules" || fail "zarp-rules-build refused the sample ruleset"
}

# extension_options SO MODE LOG: the php options that load the extension in
# MODE (log or block), logging to LOG, timing off.
extension_options() {
  echo "-d extension=$1 -d zarp.enabled=1 -d zarp.mode=$2 -d zarp.log_file=$3 -d zarp.timing=0"
}
