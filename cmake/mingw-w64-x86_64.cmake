# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads
# flavour, for std::thread and std::mutex), run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(STUNC_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${STUNC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STUNC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${STUNC_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${STUNC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own runtime DLLs are linked in, so the test programs run
# under wine without a search path for them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

find_program(STUNC_WINE64 NAMES wine64 wine PATHS /usr/lib/wine)
if(STUNC_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STUNC_WINE64})
endif()
