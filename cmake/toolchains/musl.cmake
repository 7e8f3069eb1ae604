# The programs against musl instead of glibc, on the build machine's own
# processor, with Debian's musl-tools:
#
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl.cmake -DBUILD_TESTING=OFF
#
# g++ compiles against musl's headers through musl-gcc's specs and links
# statically with musl.  The programs need nothing of the C++ library;
# Debian has no C++ library built for musl, so the tests (GoogleTest) are
# not built this way.
execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE musl_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[^-]+" musl_processor "${musl_machine}")
set(musl_specs /usr/lib/${musl_processor}-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "musl.cmake: no ${musl_specs} (package musl-tools)")
endif()
# Another C library is another target: build tools run as for a cross build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${musl_processor})
set(CMAKE_CXX_COMPILER g++)
# Added to what the project set from CPPFLAGS, once: a toolchain file is
# read again for every compiler check.
if(NOT CMAKE_CXX_FLAGS_INIT MATCHES "musl-gcc[.]specs")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -specs=${musl_specs}")
endif()
# The compile flags are on the link line too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
