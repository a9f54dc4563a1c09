#!/usr/bin/env bash
# The C host example runs end to end in the build tree and shows the library's
# answers. Usage: host_demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
opts="$2/root/usr/share/zarp-php-opts"
# The rules files the demo builds would be found by later tests of this root.
trap 'rm -rf "$opts"/.rules "$opts"/.rules.v2 "$opts"/.rulesdump "$opts"/rules_whitelist \
  "$opts"/applications "$opts"/phpcorvane.compiled.rules' EXIT
out=$(bash "$1/demo/run_demo.sh" --host-example "$2")
printf '%s\n' "$out"
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "missing from the demo's output: $1"
    exit 1
  fi
}
expect "/home/user1/public_html/wp-content/uploads/2026/12/photo.jpg match"
expect "/home/user1/public_html/index.php no match"
expect "exclusion pattern: loaded"
expect "parameter 0: ../wp-content/uploads/2026/12/cache.php -> marked dangerous"
expect "parameter 0: /home/user1/public_html/wp-config.php -> not marked"
expect "write of an owned option row: exempt"
expect 'write, marker "<SCRIPT" at byte 48; capture [36, +48)'
expect 'write, marker "\x3c\x73\x63\x72\x69\x70\x74\x" at byte 75'  # ends after the 8th x
expect 'write, marker "eval(" at byte 76'
expect "rule 1001: timed"
expect "FUNC PARAMS include:../wp-content/uploads/2026/12/cache.php,"
