# What the tests need in the Windows cross build: GoogleTest built from the
# sources of Debian's googletest package, Windows' BCrypt standing in for
# OpenSSL as the crypto oracle, and Winsock behind the tests' POSIX headers.
set(STUNC_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
# It defines GTest::gtest and GTest::gtest_main itself.
add_subdirectory(${STUNC_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)

add_library(stunc_windows_openssl INTERFACE)
target_include_directories(stunc_windows_openssl INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(stunc_windows_openssl INTERFACE bcrypt)
add_library(OpenSSL::Crypto ALIAS stunc_windows_openssl)

include_directories(BEFORE ${CMAKE_CURRENT_LIST_DIR}/compat)
link_libraries(ws2_32)

# Test sources left out of the Windows build, each for a Linux-only facility
# it stands on. Test cases that build but cannot run under wine are listed
# in windows_checks.cmake.
set(STUNC_TEST_SOURCES_NOT_BUILT
  # drops CAP_NET_RAW through Linux capabilities to see the start-up fail
  transport/endpoints_test.cpp
  # captures the raw socket's packets with tshark started by posix_spawn
  transport/raw_capture_test.cpp
  # the endpoints' fixture above, and a queue read with MSG_DONTWAIT
  transport/probe_sockets_test.cpp
  # scripted servers and NAT fixtures over POSIX sockets, geteuid, MSG_NOSIGNAL
  "discovery/.*"
  # counts the process's descriptors in /proc
  module/stop_test.cpp
)
