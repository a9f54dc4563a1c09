#!/usr/bin/env bash
# libzarp.so may export only the library's own names: the prefixes zarp_,
# brp_ and map_, and the unprefixed match_rules, match_set_index...,
# mmapdumpfile_free and stat_wrap.
# Usage: exports_only_library_names.sh LIBZARP_SO
set -euo pipefail
lib=$1
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
allowed='^(zarp_|brp_|map_|match_set_index)|^(match_rules|mmapdumpfile_free|stat_wrap)$'
bad=$(printf '%s\n' "$defined" | grep -v -E "$allowed" | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "libzarp.so exports names outside the library's own:"
  printf '  %s\n' $bad
  exit 1
fi
echo "exports: $(printf '%s\n' "$defined" | grep -c . || true) names, all the library's own"
