#!/usr/bin/env python3
"""Checks the export table of velmor.dll against the expected list.

The DLL exports its five classes and the velmor_ functions of its C
interface (velmor.h), and nothing else: no Boost, Asio or standard-library
symbol. Run on the build machine:

    check_dll_exports.py [--objdump TOOL] [--cxxfilt TOOL]
                         [--system-imports-only] velmor.dll

With --system-imports-only it also checks that the DLL imports only system
DLLs (it is linked with a static C++ runtime, so nothing of MinGW's runtime
has to travel with it).
"""

import argparse
import re
import subprocess
import sys

from public_surface import NS, c_functions, public_functions, public_members

# The C++ ABI of MinGW (Itanium) emits each constructor twice (complete and
# base object) and each destructor three times (deleting, complete and base
# object).
MILLISECONDS = "std::chrono::duration<long long, std::ratio<1ll, 1000ll> >"
CTOR_VARIANTS = {"C1": "complete object", "C2": "base object"}
DTOR_VARIANTS = {"D0": "deleting", "D1": "complete object", "D2": "base object"}
# Winsock for Asio; OpenSSL, linked in statically, also reads the system's
# certificate stores (crypt32) and its random source (advapi32), and links
# what its own Windows configuration names (user32, gdi32).
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "mswsock.dll",
               "crypt32.dll", "advapi32.dll", "user32.dll", "gdi32.dll"}


def expected_exports():
    names = []
    classes = public_members("unsigned long long", MILLISECONDS)
    for cls, members in classes.items():
        for member in members:
            variants = {"[ctor]": CTOR_VARIANTS, "[dtor]": DTOR_VARIANTS}
            tag = member[-6:]
            if tag in variants:
                for variant in variants[tag].values():
                    names.append(f"{NS}{cls}::{member[:-7]} [{variant}]")
            else:
                names.append(f"{NS}{cls}::{member}")
        names.append(f"vtable for {NS}{cls}")
        names.append(f"typeinfo for {NS}{cls}")
    names += [f"{NS}{function}" for function in public_functions()]
    names += c_functions()
    return sorted(names)


def section(lines, title):
    """The lines after `title` up to the next blank line."""
    start = next(i for i, line in enumerate(lines) if title in line) + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].strip()),
               len(lines))
    return lines[start:end]


def actual_exports(objdump_lines, cxxfilt):
    mangled = [line.split()[-1]
               for line in section(objdump_lines, "[Ordinal/Name Pointer] Table")]
    demangled = subprocess.run([cxxfilt], input="\n".join(mangled), text=True,
                               capture_output=True, check=True).stdout.split("\n")
    kinds = {**CTOR_VARIANTS, **DTOR_VARIANTS}
    names = []
    for raw, name in zip(mangled, demangled):
        # A constructor or destructor: the class name, then C1, C2, D0...
        variant = re.search(r"[A-Za-z]([CD][012])E", raw)
        names.append(f"{name} [{kinds[variant.group(1)]}]" if variant else name)
    return sorted(names)


def imported_dlls(objdump_lines):
    return sorted(line.split("DLL Name:")[1].strip()
                  for line in objdump_lines if "DLL Name:" in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("--cxxfilt", default="x86_64-w64-mingw32-c++filt")
    parser.add_argument("--system-imports-only", action="store_true")
    parser.add_argument("dll")
    args = parser.parse_args()

    lines = subprocess.run([args.objdump, "-p", args.dll], text=True,
                           capture_output=True, check=True).stdout.splitlines()
    failures = []

    actual = actual_exports(lines, args.cxxfilt)
    expected = expected_exports()
    for name in sorted(set(expected) - set(actual)):
        failures.append(f"missing export: {name}")
    for name in sorted(set(actual) - set(expected)):
        failures.append(f"unexpected export: {name}")
    for name in sorted(set(actual)):
        if actual.count(name) != expected.count(name) and name in expected:
            failures.append(f"exported {actual.count(name)} times: {name}")

    imports = imported_dlls(lines)
    if args.system_imports_only:
        for dll in imports:
            if dll.lower() not in SYSTEM_DLLS:
                failures.append(f"imports a non-system DLL: {dll}")

    print(f"{args.dll}: {len(actual)} exports, imports {', '.join(imports)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
