# The extension and the rules of one build tree, for the WordPress tests;
# sourced after site.sh.

# Prints the path of the extension built against BUILD_DIR's library, building
# it when it is not there yet. Prints why there is none and returns 1 when
# PHP's development files are missing, 2 when the build or loading failed.
# ZARP_PHP_EXTENSION names another file.
find_extension() {
  local build=$1 so=${ZARP_PHP_EXTENSION:-$1/php/ext/modules/zarp.so}
  if [ ! -f "$so" ] && [ -z "${ZARP_PHP_EXTENSION:-}" ]; then
    "$top/host/php/run-tests.sh" "$build" --build-only >"$build/php-extension-build.log" 2>&1 ||
      { cat "$build/php-extension-build.log" >&2; echo "building the PHP extension failed"; return 2; }
  fi
  if [ ! -f "$so" ]; then
    echo "the PHP extension is not built ($(tail -n 1 "$build/php-extension-build.log" 2>/dev/null))"
    return 1
  fi
  if ! php -d extension="$so" -m 2>&1 | grep -qx zarp; then
    php -d extension="$so" -m >&2 || true
    echo "PHP does not load $so" >&2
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
