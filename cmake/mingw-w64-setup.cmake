# Included right after project(velmor) when cross-building for Windows with
# cmake/mingw-w64-toolchain.cmake.

# Boost is header-only here, but /usr/include cannot go on the include path:
# glibc's headers would shadow MinGW's. A folder holding only a "boost" link
# gives the compiler Boost and nothing else.
set(VELMOR_BOOST_INCLUDE_DIR /usr/include CACHE PATH
    "Folder that holds the Boost headers (boost/version.hpp)")
if(NOT EXISTS "${VELMOR_BOOST_INCLUDE_DIR}/boost/version.hpp")
  message(FATAL_ERROR "No Boost headers in ${VELMOR_BOOST_INCLUDE_DIR}. "
    "On Debian 12: apt-get install libboost1.81-dev")
endif()
file(STRINGS "${VELMOR_BOOST_INCLUDE_DIR}/boost/version.hpp" velmor_boost_version
     REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* " "" velmor_boost_version "${velmor_boost_version}")
if(velmor_boost_version LESS 108000)
  message(FATAL_ERROR "velmor needs Boost 1.80 or later "
    "(found ${velmor_boost_version} in ${VELMOR_BOOST_INCLUDE_DIR})")
endif()
set(velmor_boost_only "${CMAKE_BINARY_DIR}/boost-only")
file(MAKE_DIRECTORY "${velmor_boost_only}")
file(CREATE_LINK "${VELMOR_BOOST_INCLUDE_DIR}/boost" "${velmor_boost_only}/boost"
     SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${velmor_boost_only}"
  INTERFACE_INCLUDE_DIRECTORIES "${velmor_boost_only}")

# The loader looks for velmor.dll beside the program: put both in one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
