# Included by tests/CMakeLists.txt in a Windows build: GoogleTest for the
# target, test files that only hold on Linux left out, test cases that Wine
# cannot run excluded by name, and the check of velmor.dll's export table.
# Nothing is skipped silently: every file or case left out is printed here
# and stays in ctest's report as a disabled test.

if(CMAKE_CROSSCOMPILING)
  # Debian's googletest package ships the sources: build them with the
  # cross compiler; it names its targets GTest::gtest, GTest::gtest_main...
  # (on MinGW it uses Windows threads, not pthreads).
  set(VELMOR_GOOGLETEST_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources for the cross build")
  if(NOT EXISTS "${VELMOR_GOOGLETEST_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${VELMOR_GOOGLETEST_DIR}. "
      "On Debian 12: apt-get install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${VELMOR_GOOGLETEST_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()

# The raw peers of the tests use Winsock directly.
link_libraries(ws2_32)

# Test cases that cannot hold under Wine, one a line:
#   <test program> <GoogleTest name or pattern> <reason>
set(velmor_wine_exclusions_file "${CMAKE_CURRENT_LIST_DIR}/../tests/wine-exclusions.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${velmor_wine_exclusions_file}")
set(velmor_under_wine FALSE)
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
  set(velmor_under_wine TRUE)
endif()

# Leaves out a test file marked "// velmor-linux-only: <reason>".
function(velmor_leave_out_linux_only name reason)
  message(STATUS "Windows build leaves out ${name} (linux only): ${reason}")
  add_test(NAME "${name} (linux only)" COMMAND ${CMAKE_COMMAND} -E echo "${reason}")
  set_tests_properties("${name} (linux only)" PROPERTIES
    DISABLED TRUE LABELS "${name};linux-only")
endfunction()

# Sets `out` to the extra gtest_discover_tests arguments for program `name`:
# a longer discovery time (the first start of a program under Wine is slow)
# and a filter without the cases excluded under Wine.
function(velmor_windows_discovery_options name out)
  set(options DISCOVERY_TIMEOUT 60)
  set(excluded "")
  if(velmor_under_wine AND EXISTS "${velmor_wine_exclusions_file}")
    file(STRINGS "${velmor_wine_exclusions_file}" lines REGEX "^${name}[ \t]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[^ \t]+[ \t]+([^ \t]+)[ \t]+(.+)$")
        message(FATAL_ERROR "${velmor_wine_exclusions_file}: bad line: ${line}")
      endif()
      set(pattern "${CMAKE_MATCH_1}")
      set(reason "${CMAKE_MATCH_2}")
      message(STATUS "Excluded under Wine: ${name} ${pattern}: ${reason}")
      list(APPEND excluded "${pattern}")
      add_test(NAME "${pattern} (excluded under Wine)"
               COMMAND ${CMAKE_COMMAND} -E echo "${reason}")
      set_tests_properties("${pattern} (excluded under Wine)" PROPERTIES
        DISABLED TRUE LABELS "${name};wine-excluded")
    endforeach()
  endif()
  if(excluded)
    list(JOIN excluded ":" filter)
    list(APPEND options TEST_FILTER "-${filter}")
  endif()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# velmor.dll exports its five classes and nothing else, and needs no DLL
# beyond the system's. Checked on the build machine, not under the emulator.
find_package(Python3 COMPONENTS Interpreter)
find_program(VELMOR_CXXFILT NAMES x86_64-w64-mingw32-c++filt c++filt)
if(Python3_Interpreter_FOUND AND CMAKE_OBJDUMP AND VELMOR_CXXFILT)
  set(imports_check "")
  if(CMAKE_SHARED_LINKER_FLAGS MATCHES "(^| )-static( |$)")
    set(imports_check --system-imports-only)
  endif()
  add_test(NAME dll_exports
    COMMAND "${Python3_EXECUTABLE}"
            "${CMAKE_CURRENT_LIST_DIR}/../tests/check_dll_exports.py"
            --objdump "${CMAKE_OBJDUMP}" --cxxfilt "${VELMOR_CXXFILT}"
            ${imports_check} "$<TARGET_FILE:velmor>")
  set_tests_properties(dll_exports PROPERTIES TIMEOUT 60 LABELS "dll_exports")
else()
  message(WARNING "dll_exports test not registered: it needs python3, "
    "objdump and c++filt for the target")
endif()
