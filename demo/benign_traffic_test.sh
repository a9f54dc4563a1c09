#!/usr/bin/env bash
# The sample ruleset stays quiet on real benign traffic: the recorded hooked
# calls of a wiki site are replayed through zarp-replay, once on the signature
# database and once on the rules region that zarp-rules-build built from
# rules/, and any rule that fires is a false positive. Each call carries its
# function's group letter, as a host passes it, so the group rules of the
# rules region take part. One known attack after the recorded calls must fire
# on both, so a replay that checked nothing cannot pass.
# Usage: benign_traffic_test.sh SOURCE_DIR BUILD_DIR CALLS_XZ
# Exit status 77 (skipped) when CALLS_XZ is not there.
set -euo pipefail
src=$1
dir=$2
calls_xz=$3
opts="$dir/root/usr/share/zarp-php-opts"
if [ ! -r "$calls_xz" ]; then
  echo "no recorded calls at $calls_xz"
  exit 77
fi
# The rules files built here would be found by later tests of this root.
trap 'rm -rf "$opts"/.rules "$opts"/.rules.v2 "$opts"/.rulesdump "$opts"/rules_whitelist \
  "$opts"/applications "$opts"/phpcorvane.compiled.rules' EXIT
"$dir/tools/rules-build/zarp-rules-build" "$src/rules"

# The recorded calls, decompressed once, with each hooked function's group
# letter (from the ruleset's function list) added to its calls.
keyed="$dir/demo/benign-calls.keyed.jsonl"
if [ ! -s "$keyed" ] || [ "$calls_xz" -nt "$keyed" ] || [ "$src/rules" -nt "$keyed" ] ||
  [ -n "$(find "$src/rules" -newer "$keyed" -print -quit)" ]; then
  script=$(sed -n 's/^ *- *{name: *\([A-Za-z_]*\), *group: *\([A-Za-z]\)[,}].*/\1 \2/p' \
    "$src"/rules/*.yaml | while read -r f g; do
    printf 's/^{"func": "%s", /&"group_key": "%s", /;' "$f" "$g"
  done)
  [ -n "$script" ] || {
    echo "no function groups found in $src/rules"
    exit 1
  }
  mkdir -p "$dir/demo"
  xz -dc "$calls_xz" | sed "$script" >"$keyed.tmp"
  mv "$keyed.tmp" "$keyed"
fi
recorded=$(grep -c . "$keyed")

attack='{"event":"request","script":"/home/user1/public_html/index.php"}
{"event":"call","func":"system","params":["uname -a"],"group_key":"S"}'

failures=0
replay() { # NAME WORKER_START ATTACK_RULE
  local out status=0
  out=$({
    echo "$2"
    cat "$keyed"
    echo "$attack"
  } | "$dir/tools/replay/zarp-replay" --summary --quiet -) || status=$?
  local fired calls
  fired=$(sed -n 's/^  rules fired *\([0-9]*\)$/\1/p' <<<"$out")
  calls=$(sed -n 's/^  call *\([0-9]*\) .*/\1/p' <<<"$out")
  echo "$1: $calls calls replayed, $fired rules fired (one of them the attack)"
  if [ "$status" != 0 ] || [ "$calls" != $((recorded + 1)) ] || [ "$fired" != 1 ] ||
    ! grep -qE "^ +$3 " <<<"$out"; then
    echo "$1: expected only rule $3 to fire, on the attack (exit status $status):"
    printf '%s\n' "$out"
    failures=$((failures + 1))
  fi
}
replay "signature database" '{"event":"worker_start"}' 5101
replay "rules region" "{\"event\":\"worker_start\",\"rules\":\"$opts/.rules\"}" 2001
[ "$failures" = 0 ]
