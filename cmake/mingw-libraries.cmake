# Libraries of the mingw-w64 build, as the same imported targets the Linux build gets from
# its packages (OpenSSL::SSL, CURL::libcurl, simdjson::simdjson, Boost::headers, spdlog::spdlog,
# fmt::fmt), so the program folders need no Windows branch of their own.
find_package(Threads REQUIRED)

# -DQEX_THIRD_PARTY_PREFIX=<folder> takes prebuilt libraries from there; otherwise every
# configure asks scripts/third-party, which answers at once from its cache when the pinned
# versions, the script and the compiler are unchanged.
if(NOT QEX_THIRD_PARTY_PREFIX)
  message(STATUS "Third-party libraries (scripts/third-party)")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/third-party
                  OUTPUT_VARIABLE prefix_out RESULT_VARIABLE prefix_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT prefix_rc EQUAL 0)
    message(FATAL_ERROR "scripts/third-party failed (${prefix_rc})")
  endif()
  string(REGEX REPLACE ".*\n" "" QEX_THIRD_PARTY_PREFIX "${prefix_out}")
endif()
# Where the licence texts are, for scripts/package-windows.
set(QEX_THIRD_PARTY_USED "${QEX_THIRD_PARTY_PREFIX}" CACHE INTERNAL "")
set(tp ${QEX_THIRD_PARTY_PREFIX})
foreach(lib libcrypto.a libssl.a libcurl.a libsimdjson.a)
  if(NOT EXISTS ${tp}/lib/${lib})
    message(FATAL_ERROR "${tp}/lib/${lib} is missing: run scripts/third-party")
  endif()
endforeach()

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${tp}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${tp}/include
  # <windows.h> must leave out <wincrypt.h>, whose macros clash with the TLS headers.
  INTERFACE_COMPILE_DEFINITIONS "WIN32_LEAN_AND_MEAN;NOMINMAX"
  INTERFACE_LINK_LIBRARIES "ws2_32;bcrypt;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${tp}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${tp}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${tp}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;iphlpapi;secur32;advapi32")

add_library(simdjson::simdjson STATIC IMPORTED)
set_target_properties(simdjson::simdjson PROPERTIES
  IMPORTED_LOCATION ${tp}/lib/libsimdjson.a
  INTERFACE_INCLUDE_DIRECTORIES ${tp}/include)

# Header-only libraries from the host, staged through links so the rest of /usr/include
# stays out of reach of the cross compiler.
set(QEX_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Where the host's boost/, spdlog/ and fmt/ are")
set(staged ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${staged})
foreach(lib boost spdlog fmt)
  if(NOT EXISTS ${QEX_HOST_INCLUDE_DIR}/${lib})
    message(FATAL_ERROR "${QEX_HOST_INCLUDE_DIR}/${lib} is missing: run scripts/bootstrap")
  endif()
  if(NOT EXISTS ${staged}/${lib})
    file(CREATE_LINK ${QEX_HOST_INCLUDE_DIR}/${lib} ${staged}/${lib} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${staged}
  INTERFACE_INCLUDE_DIRECTORIES ${staged}
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${staged}
  INTERFACE_INCLUDE_DIRECTORIES ${staged}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS SPDLOG_HEADER_ONLY
  INTERFACE_LINK_LIBRARIES fmt::fmt)

# Release programs carry no symbols.
add_link_options($<$<CONFIG:Release>:-s>)
