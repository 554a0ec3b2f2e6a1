#!/usr/bin/env bash
# Builds a static OpenSSL for 64-bit Windows (MinGW-w64) from Debian's own
# source package, for velmor.dll to link:
#
#   scripts/openssl-mingw.sh DIR
#
# leaves DIR/include/openssl/*.h and DIR/lib64/libssl.a, libcrypto.a. When
# DIR already holds a finished build (DIR/.complete), it does nothing: the
# Windows build calls this every time and pays for OpenSSL once per build
# tree (about 4 minutes on 2 cores).
#
# The sources come from the Debian archive the machine already uses, and
# from nowhere else: a deb-src entry is added beside each deb entry of
# /etc/apt/sources.list.d/*.sources and /etc/apt/sources.list (same URIs,
# suites and components), then `apt-get source --download-only openssl`.
# That needs root, like scripts/install-deps.sh. Debian's patches are for
# its Linux packaging and are not applied.
set -euo pipefail

if [ $# -ne 1 ]; then
  sed -n '2,8s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
# DIR as the caller named it, before leaving the caller's folder.
dir=$(realpath -m "$1")
cd "$(dirname "$0")/.."
if [ -f "$dir/.complete" ]; then
  echo "openssl-mingw: using $(cat "$dir/.complete") in $dir"
  exit 0
fi

scripts/install-deps.sh dpkg-dev make perl gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64

fail() {
  echo "openssl-mingw: $*" >&2
  exit 1
}

sources_listed() {
  local listed
  listed=$(apt-cache showsrc openssl 2>/dev/null || true)
  [[ $listed == *"Version: "* ]]
}

# Writes a deb-src twin of every enabled deb entry of the machine's sources.
add_source_entries() {
  local out=/etc/apt/sources.list.d/velmor-deb-src.sources file
  : >"$out.new"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    [ "$file" = "$out" ] && continue
    # deb822: one stanza per blank-line-separated block; keep the stanzas
    # whose Types hold "deb" and are not marked Enabled: no.
    awk '
      function flush() {
        if (stanza != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && !disabled) {
          printf "Types: deb-src\n%s\n\n", stanza
        }
        stanza = ""; types = ""; disabled = 0
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { types = $0; sub(/^Types:/, "", types); next }
      /^Enabled:[ \t]*[Nn]o/ { disabled = 1 }
      { stanza = stanza (stanza == "" ? "" : "\n") $0 }
      END { flush() }
    ' "$file" >>"$out.new"
  done
  if [ ! -s "$out.new" ]; then
    # Older machines: one-line entries in sources.list.
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^[ \t]*deb[ \t]\+\([^#]*\)$/deb-src \1/p' >"${out%.sources}.list"
    rm -f "$out.new"
    [ -s "${out%.sources}.list" ] || fail "no deb entry found in /etc/apt"
    return
  fi
  mv "$out.new" "$out"
}

if ! sources_listed; then
  [ "$(id -u)" -eq 0 ] ||
    fail "Debian's source lists are missing; run as root: $0 $1"
  if ! grep -rqs '^[ \t]*\(deb-src\|Types:.*deb-src\)' /etc/apt/sources.list \
    /etc/apt/sources.list.d/; then
    echo "openssl-mingw: adding deb-src entries for the machine's Debian archive"
    add_source_entries
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  sources_listed || fail "apt-get update brought no source lists"
fi

work=$dir.work
rm -rf "$work"
mkdir -p "$work"
# The newest version first; a mirror may list a source it does not hold
# (seen with the security archive), so older ones are tried in turn.
versions=$(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -ruV)
fetched=""
for version in $versions; do
  if (cd "$work" && apt-get source --download-only -qq "openssl=$version") \
    >"$work/fetch.log" 2>&1; then
    fetched=$version
    break
  fi
  echo "openssl-mingw: openssl $version could not be fetched, trying an older one"
  find "$work" -maxdepth 1 -type f -delete
done
[ -n "$fetched" ] || { cat "$work/fetch.log" >&2; fail "apt-get source openssl failed"; }
orig=$(find "$work" -maxdepth 1 -name 'openssl_*.orig.tar.*' ! -name '*.asc' | sort | tail -1)
[ -n "$orig" ] || fail "no openssl .orig tarball among $(ls "$work")"
version=$(basename "$orig" | sed 's/^openssl_\(.*\)\.orig\.tar\..*$/\1/')
echo "openssl-mingw: building OpenSSL $version for MinGW-w64 into $dir"
tar -xf "$orig" -C "$work"
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -1)
[ -n "$src" ] || fail "the tarball held no openssl-* folder"

rm -rf "$dir"
started=$(date +%s)
(
  cd "$src"
  # no-shared: static libraries only, linked into velmor.dll.
  # The folders OpenSSL reads at run time must be ones that only an
  # administrator can write: a path of this build machine would name a
  # folder on whatever drive the program runs from, where anybody could put
  # a configuration or a module for every program using velmor.dll to load.
  # So no configuration is read unless a program asks, no module is ever
  # loaded, and the default folder is OpenSSL's own for Windows.
  # (Configure takes a Windows path for relative: the Makefile is edited.)
  ./Configure mingw64 no-shared no-tests no-module no-autoload-config \
    --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$dir" --libdir=lib64 >"$work/configure.log" 2>&1 ||
    { tail -20 "$work/configure.log"; exit 1; }
  windows_dir="C:/Program Files/Common Files/SSL"
  sed -i -e "s|^OPENSSLDIR=.*|OPENSSLDIR=$windows_dir|" \
    -e "s|^ENGINESDIR=.*|ENGINESDIR=$windows_dir/engines-3|" \
    -e "s|^MODULESDIR=.*|MODULESDIR=$windows_dir/ossl-modules|" Makefile
  [ "$(grep -c '^\(OPENSSL\|ENGINES\|MODULES\)DIR=C:/' Makefile)" -eq 3 ] ||
    { echo "Makefile: OPENSSLDIR, ENGINESDIR or MODULESDIR not found"; exit 1; }
  make -j "$(nproc)" build_libs >"$work/make.log" 2>&1 ||
    { tail -40 "$work/make.log"; exit 1; }
  make install_dev >"$work/install.log" 2>&1 ||
    { tail -20 "$work/install.log"; exit 1; }
) || fail "the build failed (logs in $work)"
for file in include/openssl/ssl.h lib64/libssl.a lib64/libcrypto.a; do
  [ -f "$dir/$file" ] || fail "the build left no $dir/$file"
done
echo "OpenSSL $version" >"$dir/.complete"
rm -rf "$work"
echo "openssl-mingw: OpenSSL $version built in $(($(date +%s) - started)) s"
