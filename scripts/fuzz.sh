#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds.
# usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
seconds="${1:-20}"
testdata="$(cd "$here/../shared/testdata" 2>/dev/null && pwd || true)"

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALLOMIR_FUZZ=ON -DPALLOMIR_TESTS=OFF -DPALLOMIR_BENCH=OFF >/dev/null
# Only the fuzz targets: the shared library is not linked with clang's sanitizer runtime.
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
[ "${#targets[@]}" -eq 0 ] && exit 0
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  # Seeds: files named one per line in fuzz/<name>.seeds; $TESTDATA stands for the shared sample folder.
  if [ -f "fuzz/$name.seeds" ]; then
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      path="${line//\$TESTDATA/$testdata}"
      # Named after their folder too: sample files of different formats share names.
      [ -f "$path" ] && install -m 0644 "$path" "$corpus/$(basename "$(dirname "$path")")_$(basename "$path")" || true
    done < "fuzz/$name.seeds"
  fi
  echo "-- $name (${seconds}s)"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=262144 "$corpus" 2>&1 | tail -n 3
done
