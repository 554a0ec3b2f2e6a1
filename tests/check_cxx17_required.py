#!/usr/bin/env python3
"""Checks that the public header stops an older standard with its own message.

Compiled as C++14 (and C++11), a file that includes velmor.hpp fails with
one error, "velmor needs C++17", and none from inside the header (such as
std::string_view being unknown); compiled as C++17 it builds.

Usage: check_cxx17_required.py COMPILER INCLUDE_DIR
"""

import os
import subprocess
import sys
import tempfile

MESSAGE = "velmor needs C++17"
PROGRAM = "#include <velmor/velmor.hpp>\nint main() { return 0; }\n"


def compile_as(compiler, include_dir, standard, source):
    result = subprocess.run(
        [compiler, f"-std={standard}", "-fsyntax-only", f"-I{include_dir}",
         source], capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    compiler, include_dir = argv[1], argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "old_standard.cpp")
        with open(source, "w") as file:
            file.write(PROGRAM)
        for standard in ("c++11", "c++14"):
            status, output = compile_as(compiler, include_dir, standard, source)
            errors = [line for line in output.splitlines()
                      if " error: " in line or line.startswith("error: ")]
            if status == 0 or MESSAGE not in output or len(errors) != 1:
                failures.append(f"{standard}: expected one error, "
                                f"\"{MESSAGE}\"; got:\n{output}")
        status, output = compile_as(compiler, include_dir, "c++17", source)
        if status != 0:
            failures.append(f"c++17: the header does not compile:\n{output}")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"C++11 and C++14 stop at \"{MESSAGE}\"; C++17 compiles")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
