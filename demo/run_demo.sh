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
# A path below the private root, as the library names it.
in_root() { printf '%s' "${1#"$root"}"; }

echo "The library reads and writes fixed paths (such as /usr/share/zarp-php-opts/); this"
echo "build prefixes every one of them with its private root $root,"
echo "so the paths below are inside it and nothing of the machine is touched."

# ---- rules ------------------------------------------------------------------------------

step "1. Rules: zarp-rules-build compiles the sample ruleset rules/"
say "The library reads its rules from fixed paths below $(in_root "$opts")/." \
  "The readable YAML ruleset (web-shell signatures, script rules, whitelists)" \
  "becomes the binary files it loads:"
"$dir/tools/rules-build/zarp-rules-build" "$top/rules"
(cd "$opts" && find . -type f ! -name .zarp-lock ! -name pd-combined-compiled | sort |
  while read -r f; do printf '     %-46s %7s bytes\n' "${f#./}" "$(stat -c %s "$f")"; done)

# ---- exclusion list ---------------------------------------------------------------------

step "2. Exclusion list: zarp-exclude-compile compiles the administrator's list"
say "Paths the administrator excludes from scanning ($(in_root "$conf")/pd-combined.txt):"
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
say "Compiled pattern: $(in_root "$opts")/pd-combined-compiled ($(stat -c '%s bytes, mode %a' \
  "$opts/pd-combined-compiled"))"

# ---- markers ----------------------------------------------------------------------------

step "3. Markers: what SQL writes are searched for, and which files are dangerous"
cp "$sample/markers.conf" "$work/markers.conf"
chmod 0644 "$work/markers.conf"
say "SQL markers file ($(in_root "$work")/markers.conf):"
sed 's/^/     /' "$work/markers.conf"
# Another tool marks a file as dangerous by creating an entry named by the
# SHA-256 of the file's path in the malware directory.
rm -f "$work/malware/"*
say "Files marked dangerous (an entry in $(in_root "$work")/malware/ named by the SHA-256" \
  "of the file's path):"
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
say "The trace demo/sample/trace.jsonl holds the events the PHP module" \
  "would see: a worker start, requests, hooked PHP calls and SQL statements." \
  "First a wiki page (calls and statements recorded on a real MediaWiki site)," \
  "then a shop's home page (benign), then a web shell uploaded under" \
  "wp-content/uploads. zarp-replay makes the library calls a host makes and" \
  "prints one JSON verdict line per event. The worker start sets the host's" \
  "action to 3; a verdict passes it back when it applies."
# The trace names the work directory as @WORK@.
sed "s|@WORK@|$work|g" "$sample/trace.jsonl" >"$work/trace.jsonl"
status=0
"$dir/tools/replay/zarp-replay" --summary "$work/trace.jsonl" >"$work/replay.out" || status=$?
grep '^{' "$work/replay.out" >"$work/verdicts.jsonl" || true
say "$(wc -l <"$work/verdicts.jsonl") verdict lines, kept in $work/verdicts.jsonl." \
  "What the library answered for the events of note (trace line, event, verdict):"
# One readable line per firing rule, SQL marker found, owned option row, and
# per event the trace notes although it passes; the trace's note below it.
field() { sed -n "s/.*\"$1\":\\(\"[^\"]*\"\\|[0-9]*\\).*/\\1/p" <<<"$2" | tr -d '"'; }
while IFS= read -r v; do
  line=$(field line "$v")
  note=$(sed -n "${line}p" "$work/trace.jsonl" | sed -n 's/.*"note":"\([^"]*\)".*/\1/p')
  what=$(field event "$v")
  [ "$what" = call ] && what="call $(field func "$v")"
  [ "$what" = sql ] && what="sql write"
  case "$v" in
    *'"implied":true'*) continue ;;
    *'"detected":1'*)
      verdict="rule $(field rule_id "$v") $(field rule_name "$v") (host action $(sed \
        's/.*"action":\([0-9]*\)}$/\1/' <<<"$v"))"
      ;;
    *'"marker":{'*)
      verdict="marker $(sed 's/.*"text":"\(.*\)"},"window".*/\1/; s/\\\\/\\/g' <<<"$v") at byte \
$(field offset "$v")"
      ;;
    *'"owned_option_write":1'*) verdict="not searched: one of the package's own option rows" ;;
    *) verdict=passed ;;
  esac
  if [ "$verdict" != passed ] || [ -n "$note" ]; then
    printf '     line %2s  %-22s %s\n' "$line" "$what" "$verdict"
    if [ -n "$note" ]; then printf '               %s\n' "$note"; fi
  fi
done <"$work/verdicts.jsonl"
say "Every other event passed."

step "5. Summary (zarp-replay --summary)"
say "Timing entries are rule ids, 301 for the request start and 400 plus the function's" \
  "code for a signature-database check (473: include, 469: eval)."
grep -v '^{' "$work/replay.out" | sed 's/^/   /'
exit "$status"
