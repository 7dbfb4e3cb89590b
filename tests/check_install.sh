#!/usr/bin/env bash
# Installs into a scratch prefix, moves the tree elsewhere, and builds a C host against it through
# pkg-config and through CMake: both find the installed files from their own place, not from the
# prefix the build was configured with.
set -euo pipefail
build=$1
src=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/first" > /dev/null
mv "$stage/first" "$stage/usr"
pc=$(find "$stage/usr" -name kavro.pc)
libdir=$(dirname "$(dirname "$pc")")
cat > "$stage/host.c" <<'C'
#include <kavro.h>
int main(void) { return KAVRO_SetWaitTime(3, -1, 0) == 1 ? 0 : 1; }
C
export PKG_CONFIG_PATH="$libdir/pkgconfig"
if grep -q "$stage" "$pc"; then echo "kavro.pc names the install folder:"; cat "$pc"; exit 1; fi
# Warnings as errors are the project's own business: a host's compiler would stop on its own code.
if grep -rn -e '-Werror' -e '-Wall' -e '-Wextra' "$libdir/cmake" "$pc"; then
  echo "the installed package hands the project's warning flags to hosts"; exit 1
fi
cc -std=c99 -Wall -Werror "$stage/host.c" $(pkg-config --cflags --libs kavro) -o "$stage/host-pc"
LD_LIBRARY_PATH="$libdir" "$stage/host-pc"
mkdir "$stage/cm"
cat > "$stage/cm/CMakeLists.txt" <<'C'
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(kavro REQUIRED)
add_executable(host ../host.c)
target_link_libraries(host kavro::kavro)
C
cmake -S "$stage/cm" -B "$stage/cm/build" -DCMAKE_PREFIX_PATH="$stage/usr" > /dev/null
cmake --build "$stage/cm/build" > /dev/null
LD_LIBRARY_PATH="$libdir" "$stage/cm/build/host"
echo "installed library links through pkg-config and find_package"
