#!/usr/bin/env python3
"""Checks the export table of velmor.dll against the expected list.

The DLL exports its five classes and nothing else: no Boost, Asio or
standard-library symbol. Run on the build machine:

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

# One line per exported symbol, demangled. The C++ ABI of MinGW (Itanium)
# emits each constructor twice (complete and base object) and each destructor
# three times (deleting, complete and base object).
MILLISECONDS = "std::chrono::duration<long long, std::ratio<1ll, 1000ll> >"
CALLBACK = ("std::function<void (qz::net::VELMORSocket*, "
            "qz::net::QZSockError)>")

CLASS_EXPORTS = {
    "VELMORAcceptor": [
        "VELMORAcceptor() [ctor]",
        "VELMORAcceptor(qz::net::VELMORAcceptor const&) [ctor]",
        "~VELMORAcceptor() [dtor]",
        "operator=(qz::net::VELMORAcceptor const&)",
        "OnCreate(unsigned short)",
        "OnCreate(char const*, unsigned short)",
        "Port() const",
        f"SetTimeout({MILLISECONDS})",
        "OnDestroy()",
        "Listen()",
        "ListenAsync()",
        "ListenAsync(std::function<void (qz::net::VELMORSocket*, "
        "qz::net::QZSockError)>)",
    ],
    "VELMORConnector": [
        "VELMORConnector() [ctor]",
        "VELMORConnector(qz::net::VELMORConnector const&) [ctor]",
        "~VELMORConnector() [dtor]",
        "operator=(qz::net::VELMORConnector const&)",
        "OnCreate(char const*)",
        "OnCreate(char const*, unsigned short)",
        f"SetTimeout({MILLISECONDS})",
        "OnDestroy()",
        "Connect()",
        "Connect(qz::net::QZSockError&)",
        "ConnectAsync()",
        "ConnectAsync(std::function<void (qz::net::VELMORSocket*, "
        "qz::net::QZSockError)>)",
    ],
    "VELMORSocket": [
        "VELMORSocket() [ctor]",
        "VELMORSocket(qz::net::VELMORSocket const&) [ctor]",
        "VELMORSocket(qz::net::VELMORSocket&&) [ctor]",
        "operator=(qz::net::VELMORSocket const&)",
        "operator=(qz::net::VELMORSocket&&)",
        # The release path: `delete sock` through the interface.
        "~VELMORSocket() [dtor]",
        # After the destructor: virtual, with defaults in the base class.
        f"SetTimeout({MILLISECONDS})",
        "Shutdown()",
        "SetWriteBuffer(unsigned long long)",
        "Flush()",
        "PeerAddress[abi:cxx11]() const",
        "PeerPort() const",
        "LocalPort() const",
        "WriteFloat(float)",
        "WriteDouble(double)",
        "WriteBool(bool)",
        "ReadFloat()",
        "ReadFloat(float&)",
        "ReadDouble()",
        "ReadDouble(double&)",
        "ReadBool()",
        "ReadBool(bool&)",
        "WriteString(std::basic_string_view<char, std::char_traits<char> >)",
    ],
    "SocketReadable": [
        "SocketReadable() [ctor]",
        "SocketReadable(qz::net::SocketReadable const&) [ctor]",
        "SocketReadable(qz::net::SocketReadable&&) [ctor]",
        "operator=(qz::net::SocketReadable const&)",
        "operator=(qz::net::SocketReadable&&)",
    ],
    "SocketWritable": [
        "SocketWritable() [ctor]",
        "SocketWritable(qz::net::SocketWritable const&) [ctor]",
        "SocketWritable(qz::net::SocketWritable&&) [ctor]",
        "operator=(qz::net::SocketWritable const&)",
        "operator=(qz::net::SocketWritable&&)",
    ],
}

CTOR_VARIANTS = {"C1": "complete object", "C2": "base object"}
DTOR_VARIANTS = {"D0": "deleting", "D1": "complete object", "D2": "base object"}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "mswsock.dll"}


def expected_exports():
    names = []
    for cls, members in CLASS_EXPORTS.items():
        for member in members:
            variants = {"[ctor]": CTOR_VARIANTS, "[dtor]": DTOR_VARIANTS}
            tag = member[-6:]
            if tag in variants:
                for variant in variants[tag].values():
                    names.append(f"qz::net::{cls}::{member[:-7]} [{variant}]")
            else:
                names.append(f"qz::net::{cls}::{member}")
        names.append(f"vtable for qz::net::{cls}")
        names.append(f"typeinfo for qz::net::{cls}")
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
