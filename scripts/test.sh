#!/usr/bin/env bash
# Checks the formatting (scripts/check-format.sh), then builds Drovik twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test
# suite in each build; builds the server a third time with ThreadSanitizer and runs
# its load, TLS, cluster, limits, order and attack tests there; then runs every fuzz target
# briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
scripts/setup.sh

echo "== formatting"
scripts/check-format.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

echo "== normal build"
# With the prefix the Debian packages have: their tests run in this build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest -j"$jobs" --timeout 300)

echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDROVIK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$top/scripts/ubsan.supp"
(cd build-asan && ctest -j"$jobs" --timeout 600)

echo "== thread sanitizer build: the server, under its load, TLS, cluster, limits, order and attack tests"
# Only the server and the tests that start it are built with ThreadSanitizer.
# Any report fails the test: halt_on_error ends the server at the first one.
# die_after_fork=0: each test forks to start the server process (QProcess),
# with threads of its own running; the child only calls exec, so nothing
# runs unwatched in it. ignore_noninstrumented_modules=1: what libraries not
# built with ThreadSanitizer do through its interceptors is not judged. Qt is
# such a library, and its QMutex waits on the futex, which the sanitizer does
# not see: QtTest's watchdog thread otherwise shows as racing with the test's
# end in every test program. Our own code, the server's and the tests', is
# all built with it and judged in full. No report is suppressed.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVIK_TSAN=ON >/dev/null
tsan_tests="test_line_queue test_server_load test_server_tls test_server_cluster test_server_cluster_ha test_server_limits test_server_order test_server_attacks"
# shellcheck disable=SC2086
cmake --build build-tsan -j"$jobs" --target drovik-server $tsan_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:ignore_noninstrumented_modules=1" \
   ctest -j"$jobs" --timeout 1800 -R "^($(echo $tsan_tests | sed 's/ /|/g'))(_threads4)?\$")

echo "== fuzzing: every fuzz target for a short, fixed time"
FUZZ_BUILD_JOBS=$jobs scripts/fuzz.sh all 20
