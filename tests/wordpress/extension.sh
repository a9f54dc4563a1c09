# The extension and the rules of one build tree, for the WordPress tests;
# sourced after site.sh.

# Prints the path of the built extension of BUILD_DIR, or why there is none
# (and returns 1). ZARP_PHP_EXTENSION names another file.
find_extension() {
  local build=$1 so
  if [ -n "${ZARP_PHP_EXTENSION:-}" ]; then
    so=$ZARP_PHP_EXTENSION
  else
    so=$(find "$build/host/php" -name zarp.so -path '*modules*' -print -quit 2>/dev/null || true)
  fi
  if [ -z "$so" ] || [ ! -f "$so" ]; then
    echo "the PHP extension is not built in $build (it needs php8.2-dev)"
    return 1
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
