#!/usr/bin/env bash
# Checks the formatting (scripts/check-format.sh), then builds Drovik twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in each build; then runs every fuzz target briefly.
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

echo "== fuzzing: every fuzz target for a short, fixed time"
FUZZ_BUILD_JOBS=$jobs scripts/fuzz.sh all 20
