# A cross build for one Debian architecture with Debian's cross compilers,
# through that architecture's toolchain file beside this one:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
#
# Each sets CROSS_TRIPLE, the GNU triple of the target, and includes this
# file.  The compiler is CROSS_TRIPLE-g++ (package g++-CROSS_TRIPLE) and the
# target's libraries are those under /usr/CROSS_TRIPLE.
#
# The tests and the programs they start run through qemu-user
# (qemu-user-static; CMAKE_CROSSCOMPILING_EMULATOR), or directly where the
# build machine runs the target's code itself: i386 on amd64, whose C
# library the build machine has (libc6-i386).  GoogleTest for the target is
# built from Debian's googletest source package (tests/CMakeLists.txt).
if(NOT CROSS_TRIPLE)
  message(FATAL_ERROR "cmake/toolchains/cross.cmake is included by an architecture's toolchain file")
endif()

string(REGEX MATCH "^[^-]+" cross_processor "${CROSS_TRIPLE}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The qemu-user that runs the target's code: qemu-<its name> for each
# processor that the build machine cannot run itself.
set(cross_qemu_i686 "")
set(cross_qemu_aarch64 aarch64)
set(cross_qemu_arm arm)
set(cross_qemu_s390x s390x)
set(cross_qemu_powerpc64le ppc64le)
set(cross_qemu_riscv64 riscv64)
set(cross_qemu_mips64el mips64el)
if(NOT DEFINED cross_qemu_${cross_processor})
  message(FATAL_ERROR "cross.cmake: no entry for ${cross_processor}")
endif()
# In the cache, where scripts/cross finds it too.
if(cross_qemu_${cross_processor})
  set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-${cross_qemu_${cross_processor}}-static;-L;/usr/${CROSS_TRIPLE}"
      CACHE STRING "How the build machine runs the target's programs" FORCE)
endif()
