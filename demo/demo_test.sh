#!/usr/bin/env bash
# The demo runs end to end in the build tree, and every event of the bundled
# trace gets the verdict its "expect" note names: "rule ID action N" for the
# attacks, "none" for benign events, "owned" for the package's own option
# rows, "marker TEXT" for SQL writes carrying a marker, "loaded" for the
# worker start. Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
opts="$2/root/usr/share/zarp-php-opts"
# The rules files the demo builds would be found by later tests of this root.
trap 'rm -rf "$opts"/.rules "$opts"/.rules.v2 "$opts"/.rulesdump "$opts"/rules_whitelist \
  "$opts"/applications "$opts"/phpcorvane.compiled.rules' EXIT
bash "$1/demo/run_demo.sh" "$2"
trace="$1/demo/sample/trace.jsonl"
verdicts="$2/root/var/lib/zarp-demo/verdicts.jsonl"

failures=0
fail() {
  echo "trace line $1: $2"
  failures=$((failures + 1))
}
has() { [[ $1 == *"$2"* ]]; }

n=0
while IFS= read -r t; do
  n=$((n + 1))
  expect=$(sed -n 's/^{"expect":"\(\([^"\\]\|\\.\)*\)".*/\1/p' <<<"$t")
  if [ -z "$expect" ]; then
    fail "$n" "no \"expect\" note"
    continue
  fi
  # Implied request starts share the line number of the call that implied them.
  grep "^{\"line\":$n,\"event\":\"[a-z_]*\",\"implied\":true" "$verdicts" | grep -q '"detected":1' &&
    fail "$n" "an implied request start fired a rule"
  v=$(grep "^{\"line\":$n,\"event\":\"[a-z_]*\"[,}]" "$verdicts" | grep -v '"implied":true' || true)
  if [ "$(grep -c . <<<"$v")" != 1 ]; then
    fail "$n" "expected one verdict line, got: ${v:-none}"
    continue
  fi
  case "$expect" in
    loaded)
      has "$v" '"status":"zarp_copy_loaded","database":"signature_database"' &&
        has "$v" '"markers_status":"ZARP_MARKERS_OK"' || fail "$n" "not loaded: $v"
      ;;
    none)
      if has "$v" '"event":"sql"'; then
        has "$v" '"owned_option_write":0,"marker":null' || fail "$n" "expected no marker: $v"
      elif has "$v" '"result":'; then
        has "$v" '"detected":0' && has "$v" '"rule_id":0,' || fail "$n" "expected no rule: $v"
      fi
      ;;
    owned)
      has "$v" '"is_write":1,"owned_option_write":1,"marker":null' ||
        fail "$n" "expected an owned option row: $v"
      ;;
    "marker "*)
      has "$v" "\"marker\":{" && has "$v" "\"text\":\"${expect#marker }\"}" ||
        fail "$n" "expected marker ${expect#marker }: $v"
      ;;
    "rule "*)
      read -r _ id _ action <<<"$expect"
      has "$v" '"detected":1' && has "$v" "\"rule_id\":$id," && has "$v" "\"action\":$action}" ||
        fail "$n" "expected rule $id with action $action: $v"
      ;;
    *) fail "$n" "unknown \"expect\" note: $expect" ;;
  esac
done <"$trace"
[ "$n" -gt 0 ] || fail 0 "empty trace"
if [ "$failures" -gt 0 ]; then
  echo "$failures of $n trace lines did not get their expected verdict"
  exit 1
fi
echo "all $n trace lines got their expected verdict"
