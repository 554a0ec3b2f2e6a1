#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer; any report fails the run.
#
#   scripts/sanitize.sh address   the whole suite under AddressSanitizer,
#                                 LeakSanitizer and UndefinedBehaviorSanitizer
#                                 (build dir build-asan)
#   scripts/sanitize.sh thread    the test files marked "threads" under
#                                 ThreadSanitizer (build dir build-tsan)
#
# BUILD_DIR overrides the build directory; CTEST_ARGS are passed to ctest.
# GCC is used: it links the sanitizer runtimes into the shared library too,
# which the library's --no-undefined link needs.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  address)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all"
    build=${BUILD_DIR:-build-asan}
    labels=()
    # Python and Mono load the library into programs built without the
    # sanitizer, whose runtime must then come first: they run in the plain
    # build only.
    excluded=(-E '^c_interface_(ctypes|csharp)$')
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
    ;;
  thread)
    # -Wno-tsan: GCC warns that it does not model the fences in Asio's
    # handler invocation; the scheduler's mutex orders those handlers already.
    flags="-fsanitize=thread -Wno-tsan"
    build=${BUILD_DIR:-build-tsan}
    # The files that say "velmor-test-labels: threads"; each test carries
    # its file's name as a label.
    threaded=$(grep -l '^// velmor-test-labels:.*threads' tests/*_test.cpp |
      xargs -n1 basename | sed 's/\.cpp$//' | paste -sd'|')
    labels=(-L "^(${threaded})\$")
    excluded=()
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-openssl.supp"
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh $(grep -v '^#' scripts/build-deps.txt)

flags="$flags -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$build" -DVELMOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
cmake --build "$build" -j 2
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j 2 "${labels[@]}" "${excluded[@]}" \
  ${CTEST_ARGS:-}

# The figures that the soak, fault and lossy-network tests print.
results="$build/Testing/Temporary/LastTest.log"
grep -h -E '^(soak|lossy)[a-z ]*:' "$results" || true
faults=$(grep -c '^fault injected:' "$results" || true)
[ "$faults" -gt 0 ] && echo "faults: $faults injected, each ended with a clear result"
true
