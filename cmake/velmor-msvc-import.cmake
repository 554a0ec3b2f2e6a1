# velmor.lib: the import library of the C interface for Microsoft's
# toolchain (link.exe, lld-link), beside MinGW's libvelmor.dll.a. Made with
# llvm-dlltool from a .def file that lists the functions velmor.h declares;
# the C++ classes are left out, as a Microsoft compiler cannot use them.

find_program(VELMOR_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15
             llvm-dlltool-14)
if(NOT VELMOR_DLLTOOL)
  message(WARNING "velmor.lib not made: it needs llvm-dlltool "
    "(on Debian 12: apt-get install llvm)")
  return()
endif()

file(READ "${PROJECT_SOURCE_DIR}/include/velmor/velmor.h" velmor_c_header)
string(REGEX MATCHALL "VELMOR_C_API [a-z_ *\n]+velmor_[a-z0-9_]+\\("
       velmor_c_declarations "${velmor_c_header}")
set(velmor_def "LIBRARY velmor.dll\nEXPORTS\n")
foreach(declaration IN LISTS velmor_c_declarations)
  string(REGEX REPLACE ".*(velmor_[a-z0-9_]+)\\($" "\\1" name "${declaration}")
  string(APPEND velmor_def "  ${name}\n")
endforeach()
set(VELMOR_DEF_FILE "${CMAKE_BINARY_DIR}/velmor.def")
file(CONFIGURE OUTPUT "${VELMOR_DEF_FILE}" CONTENT "${velmor_def}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/include/velmor/velmor.h")

set(VELMOR_MSVC_IMPORT_LIBRARY "${CMAKE_BINARY_DIR}/velmor.lib")
add_custom_command(OUTPUT "${VELMOR_MSVC_IMPORT_LIBRARY}"
  COMMAND "${VELMOR_DLLTOOL}" -m i386:x86-64 -D velmor.dll
          -d "${VELMOR_DEF_FILE}" -l "${VELMOR_MSVC_IMPORT_LIBRARY}"
  DEPENDS "${VELMOR_DEF_FILE}"
  COMMENT "Making velmor.lib for Microsoft's linker")
add_custom_target(velmor_msvc_import ALL DEPENDS "${VELMOR_MSVC_IMPORT_LIBRARY}")
add_dependencies(velmor_msvc_import velmor)
install(FILES "${VELMOR_MSVC_IMPORT_LIBRARY}" "${VELMOR_DEF_FILE}"
        DESTINATION ${CMAKE_INSTALL_LIBDIR})
