#!/bin/sh
# Runs the fuzz targets of a -DDORVA_FUZZ=ON build at once, each for
# SECONDS (default 30) in JOBS processes (default 1), from its checked-in
# seeds and whatever corpus earlier runs grew in BUILD/fuzz-corpus/. Fails
# when a target reports a crash, a leak, a hang (one input taking over
# 10 s), a failed check or a sanitizer report; the input that did it is kept
# in BUILD/fuzz-artifacts/.
# Usage: fuzz/run-fuzzers.sh BUILD [SECONDS [JOBS]]
set -u
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD [SECONDS [JOBS]]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd) || exit 2
seconds=${2:-30}
jobs=${3:-1}
targets="fuzz_header fuzz_stitch fuzz_options fuzz_recovery fuzz_rebuild fuzz_block_table"

mkdir -p "$build/fuzz-artifacts"
for t in $targets; do
  logs=$build/fuzz-logs/$t
  mkdir -p "$build/fuzz-corpus/$t" "$logs"
  rm -f "$logs"/*.log "$logs/status"
  (
    cd "$logs" &&
    "$build/fuzz/$t" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -dict="$here/dorva.dict" \
      -artifact_prefix="$build/fuzz-artifacts/$t-" \
      "$build/fuzz-corpus/$t" "$here/corpus/$t" >run.log 2>&1 </dev/null
    echo $? >status
  ) &
done
wait

passed=0
failed=0
for t in $targets; do
  logs=$build/fuzz-logs/$t
  status=$(cat "$logs/status" 2>/dev/null || echo missing)
  runs=$(cat "$logs"/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  if [ "$status" = 0 ] && [ "$runs" -gt 0 ]; then
    echo "fuzz: $t: $runs runs in ${seconds} s x $jobs, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz: $t FAILED (status $status, $runs runs); its log:"
    cat "$logs/run.log" "$logs"/fuzz-*.log 2>/dev/null | tail -n 60
    ls "$build/fuzz-artifacts" | sed "s|^|fuzz: artifact $build/fuzz-artifacts/|"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
