#!/usr/bin/env bash
# Runs the whole test suite: installs and builds (scripts/setup.sh), runs the
# tests, runs them again with AddressSanitizer and UndefinedBehaviorSanitizer,
# then gives every fuzz target a short run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${PALLOMIR_JOBS:-$(nproc)}"

"$here/scripts/setup.sh"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 1200 | tee -a "$log"

echo "== tests under ASan and UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPALLOMIR_SANITIZE=ON -DPALLOMIR_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_odr_violation=0:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 1200 | tee -a "$log"

if compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
  echo "== fuzz targets"
  "$here/scripts/fuzz.sh" "${PALLOMIR_FUZZ_SECONDS:-20}"
fi

# One closing line for both test passes (the fuzz runs fail the script on a crash).
total=$(awk '/tests passed, [0-9]+ tests failed out of/ {t += $NF; f += $4} END {print t+0, f+0}' "$log")
read -r ran failed <<<"$total"
echo "summary: $((ran - failed)) passed, $failed failed"

