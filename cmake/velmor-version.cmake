# The header states the version to programs (VELMOR_VERSION_MAJOR ...); it
# must be the version of project(). Checked at configure time, so the two
# cannot drift apart in a build, a package or the API reference.
set(velmor_header "${CMAKE_CURRENT_LIST_DIR}/../include/velmor/velmor.hpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${velmor_header}")
file(STRINGS "${velmor_header}" velmor_version_lines
     REGEX "^#define VELMOR_VERSION(_MAJOR|_MINOR|_PATCH)? ")
set(velmor_header_version "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define VELMOR_VERSION_${part} ([0-9]+)" found
         "${velmor_version_lines}")
  if(NOT found)
    message(FATAL_ERROR "${velmor_header} defines no VELMOR_VERSION_${part}")
  endif()
  list(APPEND velmor_header_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN velmor_header_version "." velmor_header_version)
string(REGEX MATCH "#define VELMOR_VERSION \"([^\"]*)\"" found
       "${velmor_version_lines}")
if(NOT velmor_header_version STREQUAL PROJECT_VERSION OR
   NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "velmor.hpp states version ${velmor_header_version} "
    "(\"${CMAKE_MATCH_1}\"), project() says ${PROJECT_VERSION}: "
    "raise both together")
endif()
