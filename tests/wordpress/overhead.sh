#!/usr/bin/env bash
# Usage: tests/wordpress/overhead.sh BUILD_DIR [RENDERS]
#
# What the extension costs a real WordPress site: two PHP built-in servers on
# one installed site (see e2e.sh), one with the extension of BUILD_DIR in log
# mode with timing off and the sample ruleset, one without it. Each page is
# rendered RENDERS times (default 200) on each server, the two alternating
# request by request (and which goes first alternating too), so that both see
# the same machine load. Prints the median render time of each page on each
# server and their ratio (the goal is at most 1.03); then two figures that a
# busy machine disturbs less: the median of the ratios of the request pairs,
# and the ratio of the CPU time (user and system) each server process spent
# on its renders.
#
# ZARP_OVERHEAD_OPTIONS: more php options for the protected server, e.g.
# "-d zarp.hooked_functions=fopen" to see what one kind of hook costs.
# ZARP_OVERHEAD_CALIBRATE=1: the second server runs without the extension too,
# which shows how far apart two equal servers measure.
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

work=$(site_work_dir "$build" wordpress-overhead)
site_start
server_start
site_install
site_login
plain_port=$port
if [ "${ZARP_OVERHEAD_CALIBRATE:-0}" = 1 ]; then
  server_start
else
  server_start $(extension_options "$ext" log "$work/zarp.log") ${ZARP_OVERHEAD_OPTIONS:-}
fi
zarp_port=$port
plain_pid=${server_pids[0]}
zarp_pid=${server_pids[1]}

# One render's total time in seconds, with the logged-in client.
render() {
  curl -sS -o /dev/null -b "$work/cookies" -w '%{time_total}\n' "http://127.0.0.1:$1$2"
}

# CPU time (user + system) a process has used, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure() {
  local page=$1 i
  : >"$work/plain.times"
  : >"$work/zarp.times"
  for i in $(seq 1 20); do
    render "$plain_port" "$page" >/dev/null
    render "$zarp_port" "$page" >/dev/null
  done
  local plain_cpu zarp_cpu
  plain_cpu=$(cpu_ticks "$plain_pid")
  zarp_cpu=$(cpu_ticks "$zarp_pid")
  for i in $(seq 1 "$renders"); do
    if [ $((i % 2)) -eq 0 ]; then
      render "$plain_port" "$page" >>"$work/plain.times"
      render "$zarp_port" "$page" >>"$work/zarp.times"
    else
      render "$zarp_port" "$page" >>"$work/zarp.times"
      render "$plain_port" "$page" >>"$work/plain.times"
    fi
  done
  plain_cpu=$(($(cpu_ticks "$plain_pid") - plain_cpu))
  zarp_cpu=$(($(cpu_ticks "$zarp_pid") - zarp_cpu))
  local without with pairs
  without=$(median <"$work/plain.times")
  with=$(median <"$work/zarp.times")
  pairs=$(paste "$work/plain.times" "$work/zarp.times" | awk '{ print $2 / $1 }' | median)
  awk -v p="$page" -v a="$without" -v b="$with" -v r="$pairs" -v c="$plain_cpu" -v d="$zarp_cpu" \
    'BEGIN { printf "%-22s %12.2f %12.2f %8.3fx %10.3fx %9.3fx\n", p, a * 1000, b * 1000, b / a, r, d / c }'
}

# Both servers must answer the pages before they are timed.
for p in "$plain_port" "$zarp_port"; do
  port=$p
  expect_page 200 "$wp_title" GET /
  expect_page 200 "Posts" GET /wp-admin/edit.php
done

if [ "${ZARP_OVERHEAD_CALIBRATE:-0}" = 1 ]; then
  echo "calibration: both servers without the extension"
fi
echo "median of $renders renders each, interleaved; extension in log mode, timing off"
printf '%-22s %12s %12s %9s %11s %10s\n' page "without (ms)" "with (ms)" ratio "pair ratio" "CPU ratio"
measure /
measure /wp-admin/edit.php
verdicts=$(grep -c . "$work/zarp.log" 2>/dev/null || true)
echo "verdicts logged during the measurement: ${verdicts:-0}"
