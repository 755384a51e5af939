#!/usr/bin/env bash
# Fails when a C++ source differs from .clang-format; with --fix, formats them in place.
# Runs on the files git tracks, in parallel: a few seconds for the whole tree.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed (scripts/setup.sh)" >&2; exit 2; }
mode=(--dry-run -Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
if ! git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r -n 16 -P "$(nproc)" clang-format "${mode[@]}" 2>/tmp/check-format.$$; then
  grep -oE '^[^ :]+\.(cpp|h):[0-9]+' /tmp/check-format.$$ | sort -u -t: -k1,1 | head -20 >&2
  rm -f /tmp/check-format.$$
  echo "check-format: these files differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "check-format: every C++ source matches .clang-format"
