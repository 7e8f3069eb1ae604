# Debian mips64el: see cross.cmake.
set(CROSS_TRIPLE mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
