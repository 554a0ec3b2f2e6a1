#!/usr/bin/env python3
"""Checks the shared library's exported surface.

The library exports its five public classes of qz::net and nothing else: no
Boost, Asio or standard-library symbol, no implementation class. This reads
the dynamic symbol table (nm -D --defined-only -C) and fails on any exported
symbol that is not a member, vtable or typeinfo of those classes, and on any
public member that is missing.

Usage: check_exports.py path/to/libvelmor.so
"""

import subprocess
import sys

NS = "qz::net::"
CALLBACK = "std::function<void (qz::net::VELMORSocket*, qz::net::QZSockError)>"
MILLISECONDS = "std::chrono::duration<long, std::ratio<1l, 1000l> >"
STRING_VIEW = "std::basic_string_view<char, std::char_traits<char> >"

# The members declared after the socket's destructor: virtual with defaults
# in the base class, so an application's own socket class gets them.
SOCKET_ADDITIONS = [
    f"SetTimeout({MILLISECONDS})",
    "Shutdown()",
    "SetWriteBuffer(unsigned long)",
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
    f"WriteString({STRING_VIEW})",
]


def class_symbols(name, members):
    """The members of one class plus its vtable and typeinfo."""
    symbols = {f"{NS}{name}::{member}" for member in members}
    symbols |= {
        f"vtable for {NS}{name}",
        f"typeinfo for {NS}{name}",
        f"typeinfo name for {NS}{name}",
    }
    return symbols


def special_members(name, destructor, move):
    members = [f"{name}()", f"{name}({NS}{name} const&)",
               f"operator=({NS}{name} const&)"]
    if move:
        members += [f"{name}({NS}{name}&&)", f"operator=({NS}{name}&&)"]
    if destructor:
        members.append(f"~{name}()")
    return members


EXPECTED = (
    class_symbols("VELMORAcceptor",
                  special_members("VELMORAcceptor", True, False) + [
                      "OnCreate(unsigned short)",
                      "OnCreate(char const*, unsigned short)",
                      "Port() const",
                      f"SetTimeout({MILLISECONDS})",
                      "OnDestroy()",
                      "Listen()",
                      "ListenAsync()",
                      f"ListenAsync({CALLBACK})",
                  ])
    | class_symbols("VELMORConnector",
                    special_members("VELMORConnector", True, False) + [
                        "OnCreate(char const*)",
                        "OnCreate(char const*, unsigned short)",
                        f"SetTimeout({MILLISECONDS})",
                        "OnDestroy()",
                        "Connect()",
                        "Connect(qz::net::QZSockError&)",
                        "ConnectAsync()",
                        f"ConnectAsync({CALLBACK})",
                    ])
    # The socket has a virtual destructor so that `delete` frees it.
    | class_symbols("VELMORSocket",
                    special_members("VELMORSocket", True, True) +
                    SOCKET_ADDITIONS)
    | class_symbols("SocketReadable",
                    special_members("SocketReadable", False, True))
    | class_symbols("SocketWritable",
                    special_members("SocketWritable", False, True)))


def exported(library):
    """Demangled names of the defined dynamic symbols, without versions."""
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", library],
                             check=True, capture_output=True, text=True).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3:
            continue
        kind, name = fields[1], fields[2]
        if kind == "A":  # a version node such as VELMOR_1, not a symbol
            continue
        names.add(name.split("@")[0])
    return names


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    names = exported(argv[1])
    unexpected = sorted(names - EXPECTED)
    missing = sorted(EXPECTED - names)
    for name in unexpected:
        print(f"exported but not public: {name}")
    for name in missing:
        print(f"public but not exported: {name}")
    if unexpected or missing:
        return 1
    print("exported surface: the five public classes, complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
