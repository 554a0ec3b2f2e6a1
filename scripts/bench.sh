#!/usr/bin/env bash
# make bench: builds the benchmark in Release, runs it, writes the tables and
# every single figure to bench/results/ and draws the size sweep as a PNG.
#
#   scripts/bench.sh            full run (a few minutes), results committed
#   scripts/bench.sh --smoke    every workload once at a tiny size, no plot:
#                               CI runs it so that the benchmark cannot rot
#
# BUILD_DIR, REPETITIONS and BENCH_NOTE (what else ran on the machine, for
# the results' header) may be set. The figures are only as quiet as the
# machine: run it on an idle one when they matter.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  *) echo "usage: $0 [--smoke]" >&2; exit 2 ;;
esac

deps=$(grep -v '^#' scripts/build-deps.txt)
[ "$mode" = full ] && deps="$deps gnuplot-nox"
# shellcheck disable=SC2086
scripts/install-deps.sh $deps

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=ON \
  -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_EXAMPLES=OFF ${CMAKE_ARGS:-}
cmake --build "$build" --target velmor_bench -j "$(nproc)"
bench="$build/bench/velmor_bench"

if [ "$mode" = smoke ]; then
  mkdir -p "$build/smoke"
  timeout 300 "$bench" --smoke --out "$build/smoke"
  exit 0
fi

results=bench/results
mkdir -p "$results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
timeout 1800 "$bench" --repetitions "${REPETITIONS:-7}" --out "$results" \
  >"$results/table.md.tmp"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
{
  echo "# velmor benchmark results"
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- Machine: $cpu, $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB," \
    "Linux $(uname -r), $(c++ --version | head -1), Boost" \
    "$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp | tr _ .)"
  echo "- Load average (1, 5, 15 min): $load_before before, $load_after after"
  [ -n "${BENCH_NOTE:-}" ] && echo "- Also running: $BENCH_NOTE"
  echo "- Medians of ${REPETITIONS:-7} repetitions, transports interleaved in" \
    "rotating order. A ratio is velmor's speed ÷ the other's (above 1: velmor" \
    "is faster), the median of the ratios within each repetition."
  echo
  cat "$results/table.md.tmp"
} >"$results/results.md"
rm -f "$results/table.md.tmp"

gnuplot -e "data='$results/size_sweep.dat'; out='$results/size_sweep.png'" \
  bench/size_sweep.gp
cat "$results/results.md"
echo
echo "Written: $results/results.md, raw.csv, size_sweep.dat, size_sweep.png"
