#!/usr/bin/env bash
# Builds and runs every test under each preset given (default: ci, asan, tsan, then a short
# fuzzing pass of every libFuzzer target over its corpus).
# Usage: scripts/test.sh [PRESET...]   (PRESET "fuzz" runs scripts/fuzz.sh for 20 s a target)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(ci asan tsan fuzz)

for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  if [[ $preset == fuzz ]]; then
    bash scripts/fuzz.sh 20
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset"
done
