#!/usr/bin/env bash
# Installs what is needed, runs each fuzz target briefly on its committed corpus, builds twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test suite in both builds
# (the GTK example host and its test under Xvfb among them), builds a third time with
# ThreadSanitizer and runs a chosen part of the suites there (see below), then builds the Debian packages,
# installs them here, builds hosts against them and removes them again.
set -euo pipefail
SECONDS=0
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
# The stage takes about 9 minutes on two cores, the whole run about 38 of the 45 CI allows. On a
# machine slow enough that the earlier stages took more than 28 minutes, every second test of that
# selection runs instead (ctest -I 1,,2), so the run still ends in time. KAVRO_CI_TSAN=0 skips it.
if [ "${KAVRO_CI_TSAN:-1}" = 1 ]; then
  stage "build and tests: ThreadSanitizer"
  dir=build-ci-tsan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TSAN=ON -DKAVRO_BUILD_BENCH=OFF \
    -DKAVRO_BUILD_EXAMPLES=OFF > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs"
  part=()
  if [ "$SECONDS" -gt $((28 * 60)) ]; then
    echo "$((SECONDS / 60)) minutes gone: every second test of the selection runs under ThreadSanitizer"
    part=(-I 1,,2)
  fi
  (cd "$dir" && TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp halt_on_error=0 second_deadlock_stack=1" \
     ctest --output-on-failure -j"$jobs" --timeout 300 -L 'unit|integration' "${part[@]}" \
       -E 'CamsimLoad\.|Interop\.|WindowE2e\.|ReplayCamsimTest\.|E2eLive\.ConnectsMeasuresRates')
fi
stage "Debian packages"
bash scripts/check-packages.sh build-ci-deb
stage "done"
