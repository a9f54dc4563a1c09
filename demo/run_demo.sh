#!/usr/bin/env bash
# Runs the main job in a build tree whose fixed-path root is BUILD_DIR/root:
# the exclusion-list compiler on the sample list, then a worker's life through
# the host demo. Usage: demo/run_demo.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
root="$dir/root"
sample="$top/demo/sample"
conf="$root/etc/sysconfig/tessarine/malware-filters-admin-conf"
opts="$root/usr/share/zarp-php-opts"
work="$root/var/lib/zarp-demo"
mkdir -p "$conf" "$opts" "$work/malware"
cp "$sample/pd-combined.txt" "$conf/pd-combined.txt"
cp "$sample/markers.conf" "$work/markers.conf"
chmod 0644 "$work/markers.conf"

echo "== exclusion list ($conf/pd-combined.txt):"
sed 's/^/   /' "$conf/pd-combined.txt"
echo "== zarp-exclude-compile, one run per test subject:"
for subject in \
    /home/user1/public_html/wp-content/cache/page.html \
    /home/user1/public_html/wp-content/uploads/2026/12/photo.jpg \
    /home/user1/public_html/wp-content/uploads/2026/12/shell.php \
    /home/user1/public_html/index.php; do
  "$dir/tool/zarp-exclude-compile" "$subject"
done
echo "== compiled exclusion pattern: $(stat -c '%s bytes, mode %a' "$opts/pd-combined-compiled")"

# A file another tool marked as dangerous: the marker entry is named by the
# SHA-256 of the file's path.
marked=/home/user1/public_html/wp-content/uploads/2026/12/cache.php
rm -f "$work/malware/"*
touch "$work/malware/$(printf '%s' "$marked" | sha256sum | cut -d' ' -f1)"
rm -f "$work/debug.log."*

"$dir/demo/zarp-host-demo" "$work/markers.conf" "$work/malware" "$work/debug.log" \
  "$sample/statements.sql"
echo "== debug log:"
sed 's/^/   /' "$work"/debug.log.*
