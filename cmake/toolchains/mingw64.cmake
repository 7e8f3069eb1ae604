# Windows x86-64 with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix):
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw64.cmake
#
# The programs are console programs over Win32 alone (runtime/host_win32.cpp),
# linked statically with the compiler's support libraries, so that each
# .exe needs nothing but the system's own DLLs.  The tests and the programs
# they start run through wine (package wine64; CMAKE_CROSSCOMPILING_EMULATOR),
# GoogleTest built for the target from Debian's googletest source package
# (tests/CMakeLists.txt).  The posix flavour of the compiler is the one whose
# C++ library has std::thread and std::mutex, which GoogleTest uses.
set(CROSS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++-posix)
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${CROSS_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs of the compiler beside the executables: libgcc, libstdc++ (for the
# tests) and winpthread go into each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine64 runs the target's code; its prefix is made on the first run (in
# WINEPREFIX, or ~/.wine).  WINEDEBUG=-all keeps wine's own notices off the
# programs' standard error.  Start wine's server and the system processes
# it starts with the first program apart from the tests before running
# CTest by hand, as scripts/windows does:
#
#   /usr/lib/wine/wineserver -k; /usr/lib/wine/wineserver -w
#   /usr/lib/wine/wineserver -p; /usr/lib/wine/wine64 wineboot.exe </dev/null >/dev/null 2>&1
#
# otherwise services.exe inherits the first test's output pipe, and CTest
# waits for that pipe to close.  (-k and -w end a server still running
# for the prefix, such as the one that made it: -p cannot make a running
# server persistent, and without one each test starts wine anew.)
find_program(MINGW64_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MINGW64_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;WINEDEBUG=-all;${MINGW64_WINE}"
      CACHE STRING "How the build machine runs the target's programs" FORCE)
endif()
