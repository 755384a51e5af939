#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the sanitizers in build-fuzz/
# and runs one target, or every target when none is named, for SECONDS each
# (default 60). Each target keeps a working corpus in build-fuzz/fuzz-corpus/NAME,
# seeded from fuzz/corpus/NAME (the committed seeds are only read). Prints the
# figures of each run and fails when any target found a crash, a sanitizer report
# or a leak; the input that did it is left in build-fuzz/fuzz-artifacts/.
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh parser 600      one target, 10 minutes
#   scripts/fuzz.sh all 20          every target, 20 s each
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

target=${1:-all}
seconds=${2:-60}
if [[ "$target" =~ ^[0-9]+$ ]] && [ $# -eq 1 ]; then
  seconds=$target
  target=all
fi

scripts/setup.sh

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DDROVIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mapfile -t known < <(grep -v '^$' "$build/fuzz-targets.txt")
if [ "$target" = all ]; then
  targets=("${known[@]}")
else
  found=no
  for t in "${known[@]}"; do [ "$t" = "$target" ] && found=yes; done
  if [ $found = no ]; then
    echo "No fuzz target '$target'; known: ${known[*]}" >&2
    exit 2
  fi
  targets=("$target")
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${build_targets[@]}"

export QT_QPA_PLATFORM=offscreen
# The address sanitizer keeps the stack of every allocation and free, and never
# forgets a stack it has seen. Through libraries built without frame pointers
# (Qt, GLib, libevent, OpenSSL) its fast unwinder takes stale stack words for
# frames, so nearly every call gives a stack never seen before: a GUI target grew
# by a megabyte a second that way. Two frames, the allocator and its caller, are
# exact and few; a failing input is replayed once with whole stacks (below).
asan_common="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export ASAN_OPTIONS="$asan_common:malloc_context_size=2"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$top/scripts/ubsan.supp"

mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"
failed=()
summary=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30
        -artifact_prefix="$build/fuzz-artifacts/$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  dirs=("$corpus")
  [ -d "fuzz/corpus/$t" ] && dirs+=("fuzz/corpus/$t")
  log="$build/fuzz-logs/$t.log"
  echo "== fuzz_$t for ${seconds}s (log: $log)"
  status=0
  : >"$build/fuzz-artifacts/.start-$t"
  "$build/fuzz/fuzz_$t" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || status=$?
  figure() { { grep -o "$1" "$log" || true; } | tail -n1 | sed "s/$2//"; }
  execs=$(figure '^stat::number_of_executed_units: *[0-9]*' '.*: *')
  rate=$(figure '^stat::average_exec_per_sec: *[0-9]*' '.*: *')
  rss=$(figure '^stat::peak_rss_mb: *[0-9]*' '.*: *')
  cov=$(figure 'cov: [0-9]*' 'cov: ')
  ft=$(figure 'ft: [0-9]*' 'ft: ')
  units=$(figure 'corp: [0-9]*/[0-9]*[a-zA-Z]*' 'corp: ')
  line=$(printf '%-10s executions %-10s exec/s %-7s coverage %-6s features %-7s corpus %-10s peak RSS %s MB' \
         "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${units:-?}" "${rss:-?}")
  if [ $status -ne 0 ]; then
    line="$line  FAILED (exit $status)"
    failed+=("$t")
    echo "---- last lines of $log"
    tail -n 40 "$log"
    # The input it left, run once more with whole stacks, exactly unwound.
    artifact=$(find "$build/fuzz-artifacts" -name "$t-*" -newer "$build/fuzz-artifacts/.start-$t" | head -n1)
    if [ -n "$artifact" ]; then
      ASAN_OPTIONS="$asan_common:malloc_context_size=30:fast_unwind_on_malloc=0" \
        "$build/fuzz/fuzz_$t" -timeout=30 "$artifact" >"$log.replay" 2>&1 || true
      echo "---- $artifact replayed with whole stacks: $log.replay"
    fi
  fi
  rm -f "$build/fuzz-artifacts/.start-$t"
  echo "$line"
  summary+=("$line")
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]} (inputs in $build/fuzz-artifacts/)" >&2
  exit 1
fi
