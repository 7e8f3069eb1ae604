# A cross build for one Debian architecture with Debian's cross compilers,
# through that architecture's toolchain file beside this one:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
#
# Each sets CROSS_TRIPLE, the GNU triple of the target, and includes this
# file.  The compiler is CROSS_TRIPLE-g++ (package g++-CROSS_TRIPLE) and the
# target's libraries are those under /usr/CROSS_TRIPLE.  A toolchain file
# that also sets CROSS_CLANG (ARCH-clang.cmake) compiles with clang++
# --target=CROSS_TRIPLE instead, over the same libraries and GCC's start
# files, and links with LLVM's lld (CROSS_CLANG_LINKER, the package of the
# same name), not with binutils' CROSS_TRIPLE-ld: binutils 2.40's riscv64
# linker fails on clang's objects of link-time optimisation (a segmentation
# fault in its plugin).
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
if(CROSS_CLANG)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER_TARGET ${CROSS_TRIPLE})
  set(CMAKE_C_COMPILER_TARGET ${CROSS_TRIPLE})
  # CROSS_CLANG_FLAGS: what the target needs.
  set(CMAKE_CXX_FLAGS_INIT "${CROSS_CLANG_FLAGS}")
  set(CMAKE_C_FLAGS_INIT "${CROSS_CLANG_FLAGS}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=${CROSS_CLANG_LINKER}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=${CROSS_CLANG_LINKER}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=${CROSS_CLANG_LINKER}")
else()
  set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)
  set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
endif()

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
# The target's libraries are those under /usr/CROSS_TRIPLE (-L: qemu's
# prefix for the loader's and the libraries' names), also for the programs
# that a test starts: LD_LIBRARY_PATH, set in the target's environment
# (-E) and inherited by them, comes before the loader's own directories.
# Without it a machine that has the target's C library installed as a
# multiarch package (libc6:arm64 in /lib/aarch64-linux-gnu) gives the
# sysroot's loader that other build of the C library, and every test that
# forks hangs.
# In the cache, where scripts/cross finds it too.
if(cross_qemu_${cross_processor})
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "qemu-${cross_qemu_${cross_processor}}-static;-L;/usr/${CROSS_TRIPLE};-E;LD_LIBRARY_PATH=/usr/${CROSS_TRIPLE}/lib"
      CACHE STRING "How the build machine runs the target's programs" FORCE)
endif()
