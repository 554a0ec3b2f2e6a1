#!/usr/bin/env python3
"""Compiles velmor.h warning-free (-Wall -Wextra -Wpedantic -Werror) as C99
and as C++17, with every compiler given that exists here, and in C++ beside
velmor.hpp, whose names it must not clash with.

Usage: check_c_header.py INCLUDE_DIR C_COMPILER... -- CXX_COMPILER...
"""

import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM = """#include <velmor/velmor.h>
%s
int main(void) {
  velmor_result result = velmor_acceptor_make((velmor_acceptor**)0);
  return result.code == VELMOR_OK ? 0 : (int)result.reason;
}
"""
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]


def compile_one(compiler, flags, source_text, suffix, include):
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "use" + suffix)
        with open(source, "w", encoding="utf-8") as handle:
            handle.write(source_text)
        command = [compiler, *flags, *WARNINGS, "-I", include, "-fsyntax-only",
                   source]
        run = subprocess.run(command, capture_output=True, text=True)
        return run.returncode, (run.stdout + run.stderr).strip()


def main(argv):
    if "--" not in argv or len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    include = argv[1]
    split = argv.index("--")
    c_compilers, cxx_compilers = argv[2:split], argv[split + 1:]
    cases = []
    for compiler in c_compilers:
        cases.append((compiler, ["-std=c99"], PROGRAM % "", ".c"))
    for compiler in cxx_compilers:
        cases.append((compiler, ["-std=c++17"], PROGRAM % "", ".cpp"))
        cases.append((compiler, ["-std=c++17"],
                      PROGRAM % "#include <velmor/velmor.hpp>", ".cpp"))
    failed = checked = 0
    for compiler, flags, text, suffix in cases:
        if shutil.which(compiler) is None:
            print(f"skipped: {compiler} is not installed")
            continue
        status, output = compile_one(compiler, flags, text, suffix, include)
        checked += 1
        label = f"{compiler} {' '.join(flags)}{' with velmor.hpp' if 'hpp' in text else ''}"
        if status != 0 or output:
            failed += 1
            print(f"FAILED: {label}\n{output}")
        else:
            print(f"clean: {label}")
    if checked == 0:
        print("no compiler to check with")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
