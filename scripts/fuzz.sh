#!/usr/bin/env bash
# Runs every fuzzer of fuzz/ for a while on a copy of its seed corpus and
# fails when any of them finds a crash, a leak, a hang or a sanitizer
# report. The tree is never written: inputs the fuzzers find, their logs and
# the input of a finding stay under BUILD_DIR/fuzz-run/<name>/.
#
#   scripts/fuzz.sh BUILD_DIR [SECONDS [JOBS]]
#
# SECONDS (default 60) is each fuzzer's time; JOBS (default: the number of
# processors) fuzzers run at once.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS [JOBS]]}
seconds=${2:-60}
jobs=${3:-$(nproc 2>/dev/null || echo 2)}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: SECONDS must be a whole number above 0, not '$seconds'" >&2; exit 2; }
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: JOBS must be a whole number above 0, not '$jobs'" >&2; exit 2; }

run_root="$build_dir/fuzz-run"
names=()
for source in fuzz/*_fuzz.cc; do
  name=$(basename "$source" _fuzz.cc)
  [ -x "$build_dir/fuzz/${name}_fuzz" ] || { echo "fuzz: $build_dir/fuzz/${name}_fuzz is not built" >&2; exit 2; }
  [ -d "fuzz/corpus/$name" ] || { echo "fuzz: fuzz/corpus/$name has no seeds" >&2; exit 2; }
  names+=("$name")
done

# One fuzzer in its own folder: a copy of the seeds that it may add to, the
# input of a finding, its log, and TMPDIR for the files it writes.
run_one() {
  local name=$1 work="$run_root/$1"
  rm -rf "$work"
  mkdir -p "$work/artifacts" "$work/tmp"
  cp -R "fuzz/corpus/$name" "$work/corpus"
  TMPDIR="$work/tmp" \
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="print_stacktrace=1" \
    "$build_dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" > "$work/log" 2>&1
}

# Stack traces with function names and lines, when a symbolizer is there.
for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$symbolizer" > /dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    break
  fi
done

declare -A pid_of
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
  pid_of[$name]=$!
done

failed=0
for name in "${names[@]}"; do
  log="$run_root/$name/log"
  if wait "${pid_of[$name]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    corpus=$(find "$run_root/$name/corpus" -type f | wc -l)
    printf 'fuzz: %-16s %s s, %s runs, corpus %s inputs, no finding\n' \
      "$name" "$seconds" "${runs:-?}" "$corpus"
  else
    failed=1
    echo "fuzz: $name FAILED; its log is $log, the input in $run_root/$name/artifacts/:" >&2
    ls -1 "$run_root/$name/artifacts/" >&2 || true
    tail -n 60 "$log" >&2
  fi
done
exit "$failed"
