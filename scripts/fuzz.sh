#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset), replays the saved crash reproducers, then
# fuzzes each target for SECONDS (default 20) on a copy of its corpus, so the tree is never
# modified. Exits non-zero when any target crashes, leaks, hangs or runs out of memory; the
# failing input is kept and its path printed.
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# Inputs longer than any meaningful case only slow the search down.
max_len() {
  case $1 in
    fuzz_duration) echo 64 ;;
    fuzz_options) echo 512 ;;
    fuzz_config) echo 1024 ;;
    fuzz_server) echo 20480 ;;
    # Room for two chunks and a bit, so the seeds' chunk boundaries stay within reach.
    fuzz_v2_open) echo 140000 ;;
    *) echo 4096 ;;
  esac
}

# The lines that say why a run failed: from a little before the first report (a sanitizer's,
# libFuzzer's or the target's own "<target>: why" line) through the first frames of its stack.
show_failure() {
  local first
  first=$(grep -n -m1 -E '(ERROR|WARNING): |runtime error|terminate called|^fuzz_[a-z0-9_]+: ' "$1" |
    cut -d: -f1)
  if [[ -n $first ]]; then
    sed -n "$((first > 5 ? first - 5 : 1)),$((first + 25))p" "$1"
  else
    tail -n 30 "$1"
  fi
  grep -E '^(SUMMARY|Test unit written)' "$1" || true
}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-fuzz.XXXXXX")
failed=()
for target in "${targets[@]}"; do
  binary=build/fuzz/fuzz/$target
  dir=$work/$target
  mkdir -p "$dir/corpus"
  if [[ -d fuzz/corpus/$target ]]; then
    cp -R "fuzz/corpus/$target/." "$dir/corpus/"
  fi
  common=(-rss_limit_mb=2048 -timeout=25 -artifact_prefix="$dir/")
  options=("${common[@]}" -max_len="$(max_len "$target")" -print_final_stats=1)
  if [[ -f fuzz/dict/$target.dict ]]; then
    options+=(-dict="fuzz/dict/$target.dict")
  fi

  regressions=()
  if [[ -d fuzz/regressions/$target ]]; then
    mapfile -t regressions < <(find "fuzz/regressions/$target" -type f | sort)
  fi
  if [[ ${#regressions[@]} -gt 0 ]] &&
     ! timeout -k 10 300 "$binary" "${common[@]}" "${regressions[@]}" >"$dir/regressions.log" 2>&1; then
    echo "$target: a saved reproducer fails again; see $dir/regressions.log"
    tail -n 30 "$dir/regressions.log"
    failed+=("$target")
    continue
  fi

  status=0
  timeout -k 10 $((seconds + 120)) "$binary" "${options[@]}" -max_total_time="$seconds" \
    "$dir/corpus" >"$dir/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
  if [[ $status -ne 0 ]]; then
    echo "$target: FAILED (status $status) after ${runs:-?} executions; log: $dir/log"
    show_failure "$dir/log"
    failed+=("$target")
  else
    echo "$target: ${runs:-?} executions in ${seconds}s (${rate:-?}/s), ${#regressions[@]} reproducers replayed"
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs kept in $work)"
  exit 1
fi
rm -rf "$work"
echo "fuzzing: no findings in ${#targets[@]} targets"
