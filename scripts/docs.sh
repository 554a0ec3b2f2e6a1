#!/usr/bin/env bash
# Generates the API reference (with the user guide as its main page) into
# $DOCS_DIR (default build/docs) and fails on any Doxygen warning. It also
# builds every complete program in docs/guide.md against the library (in
# $LIBRARY_BUILD_DIR, default build-docs), so the guide's examples cannot
# drift from the header or the library.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2046
scripts/install-deps.sh doxygen $(grep -v '^#' scripts/build-deps.txt)

out=${DOCS_DIR:-build/docs}
version=$(sed -n 's/^ *VERSION \([0-9][0-9.]*\)$/\1/p' CMakeLists.txt | head -1)
[ -n "$version" ] || { echo "docs: no VERSION in CMakeLists.txt" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"

warnings=$out/warnings.log
if ! {
  cat docs/Doxyfile
  echo "PROJECT_NUMBER = $version"
  echo "OUTPUT_DIRECTORY = $out"
  echo "WARN_LOGFILE = $warnings"
} | doxygen - || [ -s "$warnings" ]; then
  cat "$warnings" >&2 2>/dev/null || true
  echo "docs: Doxygen reported the problems above" >&2
  exit 1
fi

# Each ```cpp (or ```c) block of the guide that holds a main() is a whole
# program: it must compile warning-free (shadowing included) as C++17 (or
# C99), link against the library and refuse a malformed port before it
# touches the network.
library_build=${LIBRARY_BUILD_DIR:-build-docs}
cmake -S . -B "$library_build" -DVELMOR_BUILD_TESTS=OFF \
  -DVELMOR_BUILD_EXAMPLES=OFF -DVELMOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$library_build" --target velmor -j 2 >/dev/null
programs=$out/guide-programs
mkdir -p "$programs"
awk -v dir="$programs" '
  /^```(cpp|c)$/ { inside = 1; suffix = substr($0, 4); text = ""; next }
  /^```$/ && inside {
    inside = 0
    if (text ~ /int main\(/) print text > (dir "/program" ++count "." suffix)
    next
  }
  inside { text = text $0 "\n" }
' docs/guide.md
count=0
for program in "$programs"/*.cpp "$programs"/*.c; do
  [ -e "$program" ] || continue
  binary=${program%.*}
  compiler=(g++ -std=c++17)
  [ "${program##*.}" = c ] && compiler=(gcc -std=c99)
  if ! "${compiler[@]}" -Wall -Wextra -Wpedantic -Wshadow -Werror -Iinclude \
      -o "$binary" "$program" -L"$library_build" -lvelmor -pthread \
      -Wl,-rpath,"$(realpath "$library_build")"; then
    echo "docs: $program (from docs/guide.md) does not build" >&2
    exit 1
  fi
  for port in 0 65536 99999 -1 7x ""; do
    status=0
    timeout 10 "$binary" "$port" >/dev/null 2>&1 || status=$?
    if [ "$status" -ne 2 ]; then
      echo "docs: $program accepts the port '$port' (status $status)" >&2
      exit 1
    fi
  done
  count=$((count + 1))
done
echo "docs: API reference in $out/html/index.html (version $version);" \
  "$count guide programs build, link and refuse malformed ports"
