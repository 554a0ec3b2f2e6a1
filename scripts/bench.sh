#!/usr/bin/env bash
# make bench: builds the benchmark in Release, runs it, writes the tables and
# every single figure to bench/results/ and draws the size sweep and the
# buffered streams as PNGs;
# then counts the memory of 9,000 idle connection pairs; then loads servers
# with 100, 1,000 and 10,000 clients each (velmor_many_clients: velmor's
# asynchronous and thread-per-client servers, Boost.Asio, raw epoll); then
# measures TLS (velmor_tls_bench: velmor against a raw OpenSSL program and
# Boost.Asio's ssl::stream, plain velmor beside them) and the memory of
# 2,000 idle TLS pairs, into bench/results/tls.md.
#
#   scripts/bench.sh            full run (twenty minutes or more), results committed
#   scripts/bench.sh --tls      the TLS part alone (two minutes or so)
#   scripts/bench.sh --smoke    every workload once at a tiny size, 200 idle
#                               pairs, 100 clients per server, TLS at tiny
#                               sizes, no plot: CI runs it so that the
#                               benchmark cannot rot
#
# The Java column needs a JDK: a full run installs default-jdk-headless
# where javac is missing (as root), a smoke run uses one only if present;
# without one the column is skipped with the reason printed.
#
# BUILD_DIR, REPETITIONS, MANY_REPETITIONS (of the many-clients run, 5 by
# default) and BENCH_NOTE (what else ran on the machine, for the results'
# header) may be set. Server and clients need a descriptor each per
# connection: the soft limit is raised to the hard one, which must allow
# 10,000 and some. The figures are only as quiet as the
# machine: run it on an idle one when they matter.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  --tls) mode=tls ;;
  *) echo "usage: $0 [--smoke | --tls]" >&2; exit 2 ;;
esac

deps=$(grep -v '^#' scripts/build-deps.txt)
[ "$mode" = full ] && deps="$deps gnuplot-nox"
# shellcheck disable=SC2086
scripts/install-deps.sh $deps
if [ "$mode" = full ] && ! command -v javac >/dev/null; then
  scripts/install-deps.sh default-jdk-headless ||
    echo "bench: no JDK could be installed; the Java column will be empty" >&2
fi

build=${BUILD_DIR:-build-bench}
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=ON \
  -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_EXAMPLES=OFF ${CMAKE_ARGS:-}
cmake --build "$build" --target velmor_bench velmor_idle_memory \
  velmor_many_clients velmor_server_async velmor_server_thread_per_client \
  velmor_server_asio velmor_server_epoll velmor_tls_bench \
  velmor_tls_idle_memory -j "$(nproc)"
bench="$build/bench/velmor_bench"
idle_memory="$build/bench/velmor_idle_memory"
many_clients="$build/bench/velmor_many_clients"
tls_bench="$build/bench/velmor_tls_bench"
tls_idle_memory="$build/bench/velmor_tls_idle_memory"
ulimit -S -n "$(ulimit -H -n)"

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
# The lines that head a results file: date, commit, machine, load average
# ($1: before, $2: after the run).
results_header() {
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- Machine: $cpu, $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB," \
    "Linux $(uname -r), $(c++ --version | head -1), Boost" \
    "$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp | tr _ .)"
  echo "- Load average (1, 5, 15 min): $1 before, $2 after"
  [ -n "${BENCH_NOTE:-}" ] && echo "- Also running: $BENCH_NOTE"
  return 0
}

# TLS: velmor_tls_bench and the idle TLS pairs, into bench/results/tls.md.
run_tls() {
  local results=bench/results load_before load_after
  mkdir -p "$results"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  timeout 1800 "$tls_bench" --repetitions "${REPETITIONS:-7}" \
    --out "$results" >"$results/tls.md.tmp"
  timeout 900 "$tls_idle_memory" 2000 >"$results/tls-idle.md.tmp"
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  {
    echo "# velmor TLS benchmark results"
    echo
    results_header "$load_before" "$load_after"
    echo "- Medians of ${REPETITIONS:-7} repetitions, transports interleaved in" \
      "rotating order. A ratio is the median of the ratios within each repetition."
    echo
    cat "$results/tls.md.tmp"
    echo
    echo "Idle TLS connections (velmor_tls_idle_memory 2000):"
    echo
    cat "$results/tls-idle.md.tmp"
  } >"$results/tls.md"
  rm -f "$results/tls.md.tmp" "$results/tls-idle.md.tmp"
  cat "$results/tls.md"
}

# The Java peer, compiled now so that it matches this tree.
java_args=()
if command -v javac >/dev/null && command -v java >/dev/null; then
  mkdir -p "$build/java"
  if javac -d "$build/java" bench/java/VelmorJavaBench.java; then
    java_args=(--java "$build/java")
  else
    echo "bench: javac failed; the Java column will be empty" >&2
  fi
else
  echo "bench: no JDK (javac and java); the Java column will be empty" >&2
fi

if [ "$mode" = smoke ]; then
  mkdir -p "$build/smoke"
  timeout 300 "$bench" --smoke --out "$build/smoke" "${java_args[@]}"
  echo
  timeout 120 "$idle_memory" 200
  echo
  timeout 120 "$many_clients" --smoke
  echo
  timeout 120 "$tls_bench" --smoke
  echo
  timeout 120 "$tls_idle_memory" 20
  exit 0
fi
if [ "$mode" = tls ]; then
  run_tls
  exit 0
fi

results=bench/results
mkdir -p "$results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
timeout 3600 "$bench" --repetitions "${REPETITIONS:-7}" --out "$results" \
  "${java_args[@]}" >"$results/table.md.tmp"
timeout 600 "$idle_memory" 9000 >"$results/idle.md.tmp"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# A server that failed is marked in its table, which is kept.
timeout 3600 "$many_clients" --repetitions "${MANY_REPETITIONS:-5}" \
  --out "$results" >"$results/many.md.tmp" ||
  echo "bench: a many-clients measurement failed; see its table" >&2
load_after_many=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "# velmor benchmark results"
  echo
  results_header "$load_before" "$load_after"
  echo "- Java: $( [ ${#java_args[@]} -gt 0 ] && java -version 2>&1 | head -1 || echo 'none (column empty)')"
  echo "- Medians of ${REPETITIONS:-7} repetitions, transports interleaved in" \
    "rotating order. A ratio is the median of the ratios within each repetition."
  echo
  cat "$results/table.md.tmp"
  echo
  echo "Idle connections (velmor_idle_memory 9000):"
  echo
  cat "$results/idle.md.tmp"
  echo
  echo "## Many clients on few threads"
  echo
  echo "velmor_many_clients, medians of ${MANY_REPETITIONS:-5} repetitions;" \
    "load average (1, 5, 15 min) $load_after_many after it."
  echo
  cat "$results/many.md.tmp"
} >"$results/results.md"
rm -f "$results/table.md.tmp" "$results/idle.md.tmp" "$results/many.md.tmp"

gnuplot -e "data='$results/size_sweep.dat'; out='$results/size_sweep.png'" \
  bench/size_sweep.gp
python3 bench/medians.py "$results/raw.csv" "$results/buffered.dat"
gnuplot -e "data='$results/buffered.dat'; out='$results/buffered.png'" \
  bench/buffered.gp
cat "$results/results.md"
echo
echo
run_tls
echo
echo "Written: $results/results.md, raw.csv, size_sweep.dat, size_sweep.png," \
  "buffered.dat, buffered.png, many_clients.csv, tls.md, tls.csv"
