#!/usr/bin/env bash
# Runs the main job in a build tree whose fixed-path root is BUILD_DIR/root:
# compiles the sample ruleset and the sample exclusion list into the library's
# rules directory, marks a file as dangerous, then replays the bundled trace
# demo/sample/trace.jsonl (one PHP worker serving a wiki page, a shop's home
# page and a web shell) through libzarp and prints what the library answered.
# The verdict lines are kept in BUILD_DIR/root/var/lib/zarp-demo/verdicts.jsonl.
#
# With --host-example the last step runs the C host example (demo/host_demo.c)
# on the same files instead of the replay.
#
# Usage: demo/run_demo.sh [--host-example] BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
host_example=0
if [ "${1:-}" = --host-example ]; then
  host_example=1
  shift
fi
dir=$1
root="$dir/root"
sample="$top/demo/sample"
conf="$root/etc/sysconfig/tessarine/malware-filters-admin-conf"
opts="$root/usr/share/zarp-php-opts"
work="$root/var/lib/zarp-demo"
mkdir -p "$conf" "$opts" "$work/malware"

step() { printf '\n== %s\n' "$1"; }
say() { printf '   %s\n' "$@"; }

# ---- rules ------------------------------------------------------------------------------

step "1. Rules: zarp-rules-build compiles the sample ruleset rules/"
say "The library reads its rules from fixed paths below $opts/." \
  "The readable YAML ruleset (web-shell signatures, script rules, whitelists)" \
  "becomes the binary files it loads:"
"$dir/tools/rules-build/zarp-rules-build" "$top/rules"
(cd "$opts" && find . -type f ! -name .zarp-lock ! -name pd-combined-compiled | sort |
  while read -r f; do printf '     %-46s %7s bytes\n' "${f#./}" "$(stat -c %s "$f")"; done)

# ---- exclusion list ---------------------------------------------------------------------

step "2. Exclusion list: zarp-exclude-compile compiles the administrator's list"
say "Paths the administrator excludes from scanning ($conf/pd-combined.txt):"
cp "$sample/pd-combined.txt" "$conf/pd-combined.txt"
sed 's/^/     /' "$conf/pd-combined.txt"
say "One run per test subject (the tool compiles the list and matches the subject):"
for subject in \
  /home/user1/public_html/wp-content/cache/page.html \
  /home/user1/public_html/wp-content/uploads/2026/12/photo.jpg \
  /home/user1/public_html/wp-content/uploads/2026/12/shell.php \
  /home/user1/public_html/index.php; do
  printf '     '
  "$dir/tool/zarp-exclude-compile" "$subject"
done
say "Compiled pattern: $opts/pd-combined-compiled ($(stat -c '%s bytes, mode %a' \
  "$opts/pd-combined-compiled"))"

# ---- markers ----------------------------------------------------------------------------

step "3. Markers: what SQL writes are searched for, and which files are dangerous"
cp "$sample/markers.conf" "$work/markers.conf"
chmod 0644 "$work/markers.conf"
say "SQL markers file ($work/markers.conf):"
sed 's/^/     /' "$work/markers.conf"
# Another tool marks a file as dangerous by creating an entry named by the
# SHA-256 of the file's path in the malware directory.
rm -f "$work/malware/"*
say "Files marked dangerous (entry in $work/malware/ named by the path's SHA-256):"
for marked in \
  /home/user1/public_html/wp-includes/css/cache.php \
  /home/user1/public_html/wp-content/uploads/2026/12/cache.php; do
  touch "$work/malware/$(printf '%s' "$marked" | sha256sum | cut -d' ' -f1)"
  say "  $marked"
done

if [ "$host_example" = 1 ]; then
  step "4. The C host example drives the library through one worker's life"
  rm -f "$work/debug.log."*
  "$dir/demo/zarp-host-demo" "$work/markers.conf" "$work/malware" "$work/debug.log" \
    "$sample/statements.sql"
  echo "== debug log:"
  sed 's/^/   /' "$work"/debug.log.*
  exit 0
fi

# ---- replay -----------------------------------------------------------------------------

step "4. Replay: zarp-replay plays a PHP worker's life through libzarp"
say "The trace $sample/trace.jsonl holds the events the PHP module" \
  "would see: a worker start, requests, hooked PHP calls and SQL statements." \
  "First a wiki page (calls and statements recorded on a real MediaWiki site)," \
  "then a shop's home page (benign), then a web shell uploaded under" \
  "wp-content/uploads. zarp-replay makes the library calls a host makes and" \
  "prints one JSON verdict line per event."
# The trace names the work directory as @WORK@.
sed "s|@WORK@|$work|g" "$sample/trace.jsonl" >"$work/trace.jsonl"
status=0
"$dir/tools/replay/zarp-replay" --summary "$work/trace.jsonl" >"$work/replay.out" || status=$?
grep '^{' "$work/replay.out" >"$work/verdicts.jsonl" || true
say "$(wc -l <"$work/verdicts.jsonl") verdict lines in $work/verdicts.jsonl." \
  "The events the library answered something for (trace line, event, verdict):"
# One readable line per firing rule and per SQL marker found.
field() { sed -n "s/.*\"$1\":\\(\"[^\"]*\"\\|[0-9]*\\).*/\\1/p" <<<"$2" | tr -d '"'; }
while IFS= read -r v; do
  line=$(field line "$v")
  note=$(sed -n "${line}p" "$work/trace.jsonl" | sed -n 's/.*"note":"\([^"]*\)".*/\1/p')
  case "$v" in
    *'"detected":1'*)
      what=$(field event "$v")
      [ "$what" = call ] && what="call $(field func "$v")"
      printf '     line %2s  %-22s rule %s %s (host action %s)\n' "$line" "$what" \
        "$(field rule_id "$v")" "$(field rule_name "$v")" "$(sed 's/.*"action":\([0-9]*\)}$/\1/' <<<"$v")"
      ;;
    *'"marker":{'*)
      printf '     line %2s  %-22s marker %s at byte %s\n' "$line" "sql write" \
        "$(sed 's/.*"text":"\(.*\)"},"window".*/\1/; s/\\\\/\\/g' <<<"$v")" "$(field offset "$v")"
      ;;
    *'"owned_option_write":1'*)
      printf '     line %2s  %-22s not searched: one of the package'"'"'s own option rows\n' "$line" \
        "sql write"
      continue
      ;;
    *) continue ;;
  esac
  [ -n "$note" ] && printf '               %s\n' "$note"
done <"$work/verdicts.jsonl"

step "5. Summary (zarp-replay --summary)"
grep -v '^{' "$work/replay.out" | sed 's/^/   /'
exit "$status"
