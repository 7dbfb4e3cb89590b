#!/usr/bin/env bash
# Installs what is needed, runs each fuzz target briefly on its committed corpus, builds twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test suite in both builds
# (the GTK example host and its test under Xvfb among them), with KAVRO_CI_TSAN=1 builds a third
# time with ThreadSanitizer and runs a chosen part of the suites there (see below), then builds the Debian packages,
# installs them here, builds hosts against them and removes them again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Each stage's heading carries the time, so a slow stage shows in CI's output.
stage() { echo "== $* ($(date -u +%H:%M:%S))"; }
stage "fuzz targets"
bash fuzz/run.sh "${KAVRO_FUZZ_SECONDS:-10}"
for kind in plain sanitize; do
  dir=build-ci-$kind
  sanitize=OFF
  [ "$kind" = sanitize ] && sanitize=ON
  stage "build: $kind"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_SANITIZE=$sanitize > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs"
  stage "tests: $kind build"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/../tests/lsan.supp" \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$jobs" --timeout 300)
done
# ThreadSanitizer: a third build, unit tests and the integration tests except those that measure
# rates and timings (picture rates of the interop servers, the many-clients load, the window
# pictures of the end-to-end runs, the replayed recording lengths, the live rates measured against
# the reference client): under the sanitizer's slowdown they fail on time, not on a race, and they
# cost a third of the stage (446 of the 544 unit and integration tests run here). The streaming, stopping,
# reconnecting, talk, control and window-message paths they share are run by the others. Any
# report fails the test it happens in (exit code 66); tests/tsan.supp lists only other libraries.
# The stage takes a third build; with it the whole run comes near the 45 minutes CI allows on two
# cores, so it runs when asked: KAVRO_CI_TSAN=1 bash scripts/test.sh
if [ "${KAVRO_CI_TSAN:-0}" = 1 ]; then
  stage "build and tests: ThreadSanitizer"
  dir=build-ci-tsan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TSAN=ON -DKAVRO_BUILD_BENCH=OFF \
    -DKAVRO_BUILD_EXAMPLES=OFF > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp halt_on_error=0 second_deadlock_stack=1" \
     ctest --output-on-failure -j"$jobs" --timeout 300 -L 'unit|integration' \
       -E 'CamsimLoad\.|Interop\.|WindowE2e\.|ReplayCamsimTest\.|E2eLive\.ConnectsMeasuresRates')
fi
stage "Debian packages"
bash scripts/check-packages.sh build-ci-deb
stage "done"
