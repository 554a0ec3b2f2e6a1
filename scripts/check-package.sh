#!/usr/bin/env bash
# Checks the Debian package as a user of it would meet it: builds the .deb,
# unpacks it into a scratch root with dpkg -x, then builds example programs
# against that root only, once through the CMake package and once through
# pkg-config, and runs each pair over the loopback interface.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-package: $*" >&2
  exit 1
}

deb=$(scripts/package.sh | tail -1)
[ -f "$deb" ] || fail "no package was built"
version=$(sed -n 's/^ *VERSION \([0-9][0-9.]*\)$/\1/p' CMakeLists.txt | head -1)
soversion=$(sed -n 's/^set(VELMOR_SOVERSION \([0-9]*\))$/\1/p' CMakeLists.txt)
[ -n "$soversion" ] || fail "no VELMOR_SOVERSION in CMakeLists.txt"
echo "check-package: $deb"

# One version everywhere: the package, the changelog and the library name.
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] ||
  fail "package version is not $version"
grep -q "^## \[$version\]" CHANGELOG.md ||
  fail "CHANGELOG.md has no entry for $version"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg -x "$deb" "$root"
libdir=$(dirname "$(find "$root" -name 'libvelmor.so.*.*.*')")
soname=libvelmor.so.$soversion
for file in "$root/usr/include/velmor/velmor.hpp" \
  "$root/usr/include/velmor/velmor.h" "$libdir/$soname" \
  "$libdir/libvelmor.so" "$libdir/libvelmor.so.$version" \
  "$libdir/cmake/velmor/velmorConfig.cmake" \
  "$libdir/cmake/velmor/velmorConfigVersion.cmake" \
  "$libdir/pkgconfig/velmor.pc"; do
  [ -e "$file" ] || fail "the package lacks ${file#"$root"}"
done

# OpenSSL stays inside the library: the package depends on Debian's
# OpenSSL 3 runtime, and a static link gets it from velmor.pc.
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libssl3* ]] ||
  fail "the package does not depend on libssl3 (Depends: $depends)"
grep -q '^Libs.private: -lssl -lcrypto$' "$libdir/pkgconfig/velmor.pc" ||
  fail "velmor.pc does not name OpenSSL for static links"

# Fails unless every velmor library that `binary` loads comes from the
# scratch root.
uses_scratch_library() {
  local binary=$1 resolved
  resolved=$(ldd "$binary" | awk '/libvelmor/ { print $3 }')
  [ "$resolved" = "$(realpath "$libdir/$soname")" ] ||
    [ "$(realpath "$resolved")" = "$(realpath "$libdir/$soname")" ] ||
    fail "$binary loads velmor from '$resolved', not from the package"
}

echo "check-package: CMake project built against the package"
grep -q 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' \
  "$libdir/cmake/velmor/velmorTargets.cmake" ||
  fail "the imported target does not ask for C++17"
cmake -S examples -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
grep -q "^velmor_DIR:PATH=$root/" "$scratch/cmake-build/CMakeCache.txt" ||
  fail "find_package(velmor) did not find the unpacked package"
cmake --build "$scratch/cmake-build" -j 2 >/dev/null
bin=$scratch/cmake-build
# The build tree's run path points into the scratch root.
uses_scratch_library "$bin/exchange_client"
scripts/run-pair.sh "$bin/exchange_server" {port} -- \
  "$bin/exchange_client" 127.0.0.1 {port}

# A C project links velmor::velmor as it is: the C++ standard the target
# asks for concerns its C++ users only, and the program links with the C
# compiler's driver. Its one program is a C client and server in one.
echo "check-package: C project built against the package"
mkdir "$scratch/c-project"
cp tests/c_interface/c_exchange.c "$scratch/c-project/main.c"
cat >"$scratch/c-project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(c_user LANGUAGES C)
find_package(velmor REQUIRED)
add_executable(c_user main.c)
set_target_properties(c_user PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_link_libraries(c_user PRIVATE velmor::velmor)
PROJECT
cmake -S "$scratch/c-project" -B "$scratch/c-build" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  >/dev/null
cmake --build "$scratch/c-build" >/dev/null
uses_scratch_library "$scratch/c-build/c_user"
timeout 60 "$scratch/c-build/c_user" >/dev/null ||
  fail "the C program built through the CMake package failed"

echo "check-package: pkg-config build against the package"
# The sysroot puts the scratch root in front of the package's /usr paths.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
[ "$(pkg-config --modversion velmor)" = "$version" ] ||
  fail "pkg-config reports another version"
# The header tells a program the version the package says it is.
cat >"$scratch/version.cpp" <<'PROGRAM'
#include <velmor/velmor.hpp>

#include <cstdio>

int main() {
  std::printf("%d.%d.%d %s\n", VELMOR_VERSION_MAJOR, VELMOR_VERSION_MINOR,
              VELMOR_VERSION_PATCH, VELMOR_VERSION);
}
PROGRAM
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/version" \
  "$scratch/version.cpp" $(pkg-config --cflags --libs velmor)
[ "$(LD_LIBRARY_PATH=$libdir "$scratch/version")" = "$version $version" ] ||
  fail "the installed header states another version than $version"
# The pkg-config line alone builds a threaded program.
for program in file_sender file_receiver; do
  # shellcheck disable=SC2046
  g++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/$program" \
    "examples/$program.cpp" $(pkg-config --cflags --libs velmor)
done
LD_LIBRARY_PATH=$libdir uses_scratch_library "$scratch/file_sender"
# The same line builds a C program.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$scratch/c_exchange" \
  tests/c_interface/c_exchange.c $(pkg-config --cflags --libs velmor)
LD_LIBRARY_PATH=$libdir timeout 60 "$scratch/c_exchange" >/dev/null ||
  fail "the C program built through pkg-config failed"
head -c 200000 /dev/urandom >"$scratch/sent.bin"
LD_LIBRARY_PATH=$libdir scripts/run-pair.sh \
  "$scratch/file_receiver" {port} "$scratch/received.bin" -- \
  "$scratch/file_sender" 127.0.0.1 {port} "$scratch/sent.bin"
cmp "$scratch/sent.bin" "$scratch/received.bin" ||
  fail "the received file differs from the sent one"

echo "check-package: passed"
