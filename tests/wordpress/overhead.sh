#!/usr/bin/env bash
# Usage: tests/wordpress/overhead.sh BUILD_DIR [RENDERS]
#
# What the extension costs a real WordPress site: two PHP built-in servers on
# one installed site (see e2e.sh), one with the extension of BUILD_DIR in log
# mode with timing off and the sample ruleset, one without it. Each page is
# rendered RENDERS times (default 200) on each server, the two alternating
# request by request (and which goes first alternating too), so that both see
# the same machine load. Prints the median render time of each page on each
# server and their ratio; the goal is at most 1.03.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [RENDERS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
renders=${2:-200}
. "$here/site.sh"
. "$here/traffic.sh"
. "$here/extension.sh"

missing=$(site_missing)
[ -z "$missing" ] || { echo "overhead: skipped, missing: $missing"; exit 0; }
ext=$(find_extension "$build") || {
  [ $? -eq 1 ] || fail "$ext"
  echo "overhead: skipped, $ext"
  exit 0
}
build_rules "$build" >/dev/null

work=$build/wordpress-overhead
site_start
server_start
site_install
site_login
plain_port=$port
# ZARP_OVERHEAD_OPTIONS: more php options for the protected server, e.g.
# "-d zarp.hooked_functions=fopen" to see what one kind of hook costs.
server_start $(extension_options "$ext" log "$work/zarp.log") ${ZARP_OVERHEAD_OPTIONS:-}
zarp_port=$port

# One render's total time in seconds, with the logged-in client.
render() {
  curl -sS -o /dev/null -b "$work/cookies" -w '%{time_total}\n' "http://127.0.0.1:$1$2"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure() {
  local page=$1 i
  : >"$work/plain.times"
  : >"$work/zarp.times"
  for i in $(seq 1 20); do
    render "$plain_port" "$page" >/dev/null
    render "$zarp_port" "$page" >/dev/null
  done
  for i in $(seq 1 "$renders"); do
    if [ $((i % 2)) -eq 0 ]; then
      render "$plain_port" "$page" >>"$work/plain.times"
      render "$zarp_port" "$page" >>"$work/zarp.times"
    else
      render "$zarp_port" "$page" >>"$work/zarp.times"
      render "$plain_port" "$page" >>"$work/plain.times"
    fi
  done
  local without with
  without=$(median <"$work/plain.times")
  with=$(median <"$work/zarp.times")
  awk -v p="$page" -v a="$without" -v b="$with" \
    'BEGIN { printf "%-22s %12.2f %12.2f %8.3fx\n", p, a * 1000, b * 1000, b / a }'
}

# Both servers must answer the pages before they are timed.
for p in "$plain_port" "$zarp_port"; do
  port=$p
  expect_page 200 "$wp_title" GET /
  expect_page 200 "Posts" GET /wp-admin/edit.php
done

echo "median of $renders renders each, interleaved; extension in log mode, timing off"
printf '%-22s %12s %12s %9s\n' page "without (ms)" "with (ms)" ratio
measure /
measure /wp-admin/edit.php
verdicts=$(grep -c . "$work/zarp.log" 2>/dev/null || true)
echo "verdicts logged during the measurement: ${verdicts:-0}"
