#!/usr/bin/env bash
# Builds the Debian packages libkavro0, libkavro-dev and kavro-tools from the working tree into
# build-deb/ (or the folder given as $1) and checks them with lintian.
#
# The tree is copied first (tracked and new files, not what .gitignore names), so no build folder,
# cache or file of /usr/local takes part, and dpkg-buildpackage writes its results next to the copy
# instead of next to the repository. The test suites are not run again here (scripts/test.sh runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
version=$(dpkg-parsechangelog -S Version)
rm -rf "$out"
mkdir -p "$out/kavro-$version"
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf - | tar -xf - -C "$out/kavro-$version"
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$out/kavro-$version"
fi
cd "$out/kavro-$version"
export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-} parallel=$(nproc)"
dpkg-buildpackage -us -uc -b
cd "$out"
ls -1 ./*.deb
echo "== lintian =="
# Errors fail the script; warnings and notes are printed for the record.
lintian --fail-on error --info --display-level ">=info" ./*.changes
