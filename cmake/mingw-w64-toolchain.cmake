# Cross-builds velmor.dll and the test programs for 64-bit Windows with
# MinGW-w64 on Debian, and runs the programs under Wine through ctest:
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-toolchain.cmake
#   cmake --build build-windows -j2
#   scripts/wine-run.sh --session ctest --test-dir build-windows
#
# Needs: g++-mingw-w64-x86-64-posix, libboost1.81-dev, googletest, wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The "-posix" compilers: GCC's win32 thread model has no std::thread,
# std::async or std::future.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# Static runtime: the DLL and the programs then need only KERNEL32, msvcrt,
# WS2_32 and MSWSOCK, with no MinGW runtime DLL beside them.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs every .exe through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")

# Runs right after project(velmor): Boost and the output folder.
set(CMAKE_PROJECT_velmor_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-setup.cmake")
