#!/usr/bin/env bash
# The library's exports, the Debian symbols file, the version script and the header's KAVRO_API
# declarations name the same functions, and the library's SONAME is the one the packages carry.
# An export added or removed in one place only fails here, before a host or a package sees it.
# Usage: check_symbols.sh LIBRARY SYMBOLS_FILE EXPORTS_MAP HEADER
set -euo pipefail
lib=$1
symbols=$2
map=$3
header=$4
fail=0
compare() {  # NAME-A LIST-A NAME-B LIST-B
  if [ "$2" != "$4" ]; then
    echo "$1 and $3 differ (< only in $1, > only in $3):"
    diff <(echo "$2") <(echo "$4") || true
    fail=1
  fi
}
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep '^KAVRO_' | sed 's/@.*//' | sort -u)
listed=$(grep -E '^ KAVRO_' "$symbols" | awk '{print $1}' | sed 's/@Base$//' | sort -u)
declared=$(tr '\n' ' ' < "$header" | grep -oE 'KAVRO_API[^;(]*\(' | grep -oE 'KAVRO_[A-Za-z0-9_]+ *\($' |
  tr -d ' (' | sort -u)
mapped=$( (grep -oE '\bKAVRO_[A-Za-z0-9_]+\b;' "$map" || true) | tr -d ';' | sort -u)
[ -n "$exported" ] || { echo "no KAVRO_ export in $lib"; exit 1; }
compare "the library's exports" "$exported" "$symbols" "$listed"
compare "the library's exports" "$exported" "the KAVRO_API declarations of $header" "$declared"
if grep -qE 'KAVRO_[A-Za-z0-9_]*[*?]' "$map"; then
  echo "$map exports by pattern: name each export instead"; fail=1
fi
compare "the library's exports" "$exported" "$map" "$mapped"
bad=$(grep -E '^ KAVRO_' "$symbols" | grep -vE '^ KAVRO_[A-Za-z0-9_]+@Base [0-9]+\.[0-9]+\.[0-9]+$' || true)
if [ -n "$bad" ]; then
  echo "lines of $symbols that are not ' NAME@Base VERSION':"; echo "$bad"; fail=1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
packaged=$(awk 'NR == 1 {print $1}' "$symbols")
if [ "$soname" != "$packaged" ]; then
  echo "SONAME of $lib is '$soname', $symbols is for '$packaged'"; fail=1
fi
[ "$fail" = 0 ] && echo "$(wc -l <<< "$exported") exports agree with the symbols file, the version script and the header; SONAME $soname"
exit "$fail"
