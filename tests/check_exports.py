#!/usr/bin/env python3
"""Checks the shared library's exported surface.

The library exports its five public classes of qz::net and the velmor_
functions of its C interface (velmor.h), and nothing else: no Boost, Asio or
standard-library symbol, no implementation class. This reads
the dynamic symbol table (nm -D --defined-only -C) and fails on any exported
symbol that is not a member, vtable or typeinfo of those classes, and on any
public member that is missing.

Usage: check_exports.py path/to/libvelmor.so
"""

import re
import subprocess
import sys

from public_surface import NS, c_functions, public_functions, public_members

MILLISECONDS = "std::chrono::duration<long, std::ratio<1l, 1000l> >"
# The symbol table names constructors and destructors once, untagged.
TAG = re.compile(r" \[[cd]tor\]$")


def expected_symbols():
    """Every member by name, plus each class's vtable and typeinfo."""
    symbols = set()
    for name, members in public_members("unsigned long", MILLISECONDS).items():
        symbols |= {f"{NS}{name}::{TAG.sub('', member)}" for member in members}
        symbols |= {
            f"vtable for {NS}{name}",
            f"typeinfo for {NS}{name}",
            f"typeinfo name for {NS}{name}",
        }
    symbols |= {f"{NS}{function}" for function in public_functions()}
    symbols |= set(c_functions())
    return symbols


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
    expected = expected_symbols()
    unexpected = sorted(names - expected)
    missing = sorted(expected - names)
    for name in unexpected:
        print(f"exported but not public: {name}")
    for name in missing:
        print(f"public but not exported: {name}")
    if unexpected or missing:
        return 1
    print("exported surface: the five public classes and the C functions, "
          "complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
