#!/usr/bin/env bash
# Builds the three Debian packages, installs them into this machine, builds a C host through
# pkg-config and a CMake host through find_package(kavro) against what they installed, opens the
# manual pages, and removes the packages again (also when a step fails). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
bash scripts/package.sh "$out"
export DEBIAN_FRONTEND=noninteractive
packages=(libkavro0 libkavro-dev kavro-tools)
work=$(mktemp -d)
cleanup() {
  apt-get remove -y -qq --purge "${packages[@]}" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "== install =="
apt-get install -y -qq --no-install-recommends "$out"/libkavro0_*.deb "$out"/libkavro-dev_*.deb \
  "$out"/kavro-tools_*.deb
for p in "${packages[@]}"; do dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$p"; done

echo "== C host through pkg-config =="
cat > "$work/host.c" <<'C'
#include <kavro.h>
#include <stdio.h>
int main(void) {
    /* A call that needs no camera: the library is loaded and answers. */
    if (KAVRO_SetWaitTime(3, 0, 1) != 1) return 1;
    puts("host: library answered");
    return 0;
}
C
# Only the installed files: no PKG_CONFIG_PATH or CMAKE_PREFIX_PATH of a build tree.
env -u PKG_CONFIG_PATH pkg-config --cflags --libs kavro
env -u PKG_CONFIG_PATH cc -std=c99 -Wall -Wextra -Werror "$work/host.c" \
  $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs kavro) -o "$work/host-pc"
"$work/host-pc"
# The library the host loads is the packaged one.
loaded=$(ldd "$work/host-pc" | awk '$1 == "libkavro.so.0" {print $3}')
dpkg -S "$(realpath "$loaded")" | grep '^libkavro0:'
# A C++ host too: the include folder the pc file names is the system one, which must not hide
# the C++ library's own wrappers of the C headers.
printf '#include <cstdlib>\n#include <kavro.h>\nint main() { return KAVRO_SetWaitTime(3, 0, 1) == 1 ? EXIT_SUCCESS : EXIT_FAILURE; }\n' \
  > "$work/host.cpp"
env -u PKG_CONFIG_PATH c++ -std=c++17 -Wall -Wextra -Werror "$work/host.cpp" \
  $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs kavro) -o "$work/host-cxx"
"$work/host-cxx"

echo "== CMake host through find_package =="
mkdir "$work/cm"
cat > "$work/cm/CMakeLists.txt" <<'C'
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(kavro 0.1 REQUIRED)
add_executable(host ../host.c)
target_link_libraries(host kavro::kavro)
C
env -u CMAKE_PREFIX_PATH cmake -S "$work/cm" -B "$work/cm/build" > "$work/cm.log" 2>&1 || { cat "$work/cm.log"; exit 1; }
cmake --build "$work/cm/build" > "$work/cm-build.log" 2>&1 || { cat "$work/cm-build.log"; exit 1; }
"$work/cm/build/host"

echo "== tools and manual pages =="
man -w kavro-view
man -w camsim
MANWIDTH=80 man kavro-view 2> /dev/null | grep -q -- '--password-file'
/usr/bin/camsim --help > /dev/null
/usr/bin/kavro-view --help > /dev/null
echo "packages install, hosts build against them, manual pages open"
