#!/usr/bin/env bash
# A program's --help and its manual page name the same options and environment variables, and
# --help exits with 0. Usage: check_manpage.sh PROGRAM MANPAGE
set -euo pipefail
prog=$1
page=$2
help=$("$prog" --help) || { echo "$prog --help exited with $?"; exit 1; }
# Roff writes a hyphen as \-; \f. switches fonts inside a word.
# Examples may show other programs; they are not this program's options.
text=$(sed -e '/^\.SH EXAMPLES/,$d' -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
words() { grep -oE -- '--[a-z][a-z0-9-]*|\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b' | sort -u; }
from_help=$(words <<< "$help")
from_page=$(words <<< "$text")
if [ "$from_help" != "$from_page" ]; then
  echo "$prog: --help and $page disagree (< only in --help, > only in the manual page):"
  diff <(echo "$from_help") <(echo "$from_page") || true
  exit 1
fi
echo "$prog: $(wc -l <<< "$from_help") options and variables in both"
