#!/usr/bin/env bash
# Fuzzes the socket's read path with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh        a long run (FUZZ_SECONDS, default 1800 s)
#   scripts/fuzz.sh --ci   a bounded run of about 60 s for CI
#
# New inputs go to fuzz/corpus-work/ (not committed); fuzz/corpus/ holds the
# seeds (fuzz/make_seeds.py writes them). A crash, a leak, a sanitizer report,
# a failed check of the stream model or more than 1 GiB of memory fails the
# run and leaves the input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-1800}
[ "${1:-}" = "--ci" ] && seconds=60

scripts/install-deps.sh $(grep -v '^#' scripts/build-deps.txt) clang libclang-rt-14-dev

build=build-fuzz
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j 2

mkdir -p fuzz/corpus-work "$build/artifacts"
log="$build/fuzz.log"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
# Memory: a single allocation above 64 MiB or a process above 1 GiB is a
# failure; no input is larger than 128 KiB, so neither can be legitimate.
"$build/read_path_fuzzer" fuzz/corpus-work fuzz/corpus \
  -max_total_time="$seconds" -max_len=131072 -timeout=10 \
  -rss_limit_mb=1024 -malloc_limit_mb=64 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  >"$log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: FAILED after ${executions:-?} executions; input in $build/artifacts/" >&2
  exit 1
fi
tail -n 12 "$log"
echo "fuzz: ${executions:-0} executions in ${seconds} s, 0 crashes, corpus $(ls fuzz/corpus-work | wc -l) inputs"
