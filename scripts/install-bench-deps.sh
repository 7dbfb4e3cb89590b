#!/usr/bin/env bash
# Debian packages the benchmarks in bench/ need on top of scripts/install-deps.sh (not used by CI):
# gnuplot draws the soak plot, iproute2 gives ss (connection resets in the soak), valgrind counts
# instructions in bench/run.sh.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
PKGS=(gnuplot-nox iproute2 valgrind)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
