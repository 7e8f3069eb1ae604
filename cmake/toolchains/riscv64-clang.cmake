# Debian riscv64 with clang and lld: see cross.cmake.
set(CROSS_TRIPLE riscv64-linux-gnu)
set(CROSS_CLANG ON)
# lld 16: lld 14 (package lld) cannot relax the R_RISCV_ALIGN of GCC's
# start files.
set(CROSS_CLANG_LINKER lld-16)
# No small-data section in any object: clang gives position-independent
# code (the runtime's library) none and other code (the programs) 8 bytes,
# and link-time optimisation refuses to merge objects that differ in it.
set(CROSS_CLANG_FLAGS -fPIC)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
