# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 compilers, the POSIX-thread flavour:
# its libstdc++ has std::thread and std::mutex, which the win32-thread flavour lacks.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANTA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVANTA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANTA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANTA_MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANTA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program links libgcc, libstdc++, winpthread and libgcrypt statically: each .exe runs on its
# own, with no MinGW DLL to ship beside it or to find on the PATH.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
