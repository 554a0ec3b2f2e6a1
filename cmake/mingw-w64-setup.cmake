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

# OpenSSL: a static build for MinGW-w64 made from Debian's source package by
# scripts/openssl-mingw.sh (scripts/windows.sh runs it first), linked into
# velmor.dll so that the DLL needs no OpenSSL DLL beside it.
set(VELMOR_OPENSSL_MINGW_DIR "${CMAKE_BINARY_DIR}/openssl-mingw" CACHE PATH
    "Static OpenSSL 3 for MinGW-w64 (include/, lib64/libssl.a, lib64/libcrypto.a)")
set(velmor_openssl_header "${VELMOR_OPENSSL_MINGW_DIR}/include/openssl/opensslv.h")
if(NOT EXISTS "${velmor_openssl_header}"
   OR NOT EXISTS "${VELMOR_OPENSSL_MINGW_DIR}/lib64/libssl.a")
  message(FATAL_ERROR "No static OpenSSL for MinGW-w64 in "
    "${VELMOR_OPENSSL_MINGW_DIR}. Build it first (4 minutes, from Debian's "
    "source package): scripts/openssl-mingw.sh ${VELMOR_OPENSSL_MINGW_DIR}")
endif()
file(STRINGS "${velmor_openssl_header}" velmor_openssl_major
     REGEX "^# *define OPENSSL_VERSION_MAJOR +[0-9]+")
string(REGEX REPLACE ".* " "" velmor_openssl_major "${velmor_openssl_major}")
if(NOT velmor_openssl_major OR velmor_openssl_major LESS 3)
  message(FATAL_ERROR "velmor needs OpenSSL 3 (found major version "
    "'${velmor_openssl_major}' in ${VELMOR_OPENSSL_MINGW_DIR})")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${VELMOR_OPENSSL_MINGW_DIR}/lib64/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMOR_OPENSSL_MINGW_DIR}/include"
  # What OpenSSL's own mingw64 configuration links with: Winsock, the
  # system's certificate stores (CryptoAPI) and the random source.
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${VELMOR_OPENSSL_MINGW_DIR}/lib64/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMOR_OPENSSL_MINGW_DIR}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
set(OPENSSL_FOUND TRUE)
set(OPENSSL_VERSION "${velmor_openssl_major}")
