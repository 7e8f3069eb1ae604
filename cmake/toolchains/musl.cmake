# The programs against musl instead of glibc, on the build machine's own
# processor, with Debian's musl-tools:
#
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl.cmake -DBUILD_TESTING=OFF
#
# g++ compiles against musl's headers through musl-gcc's specs and links
# statically with musl, position-independent (static-pie): the executable's
# addresses are offsets from where it is loaded, as in the glibc builds, so
# that the line table (tools/linetab), the report's addresses and addr2line
# all count from the same place.  The programs need nothing of the C++
# library; Debian has no C++ library built for musl, so the tests
# (GoogleTest) are not built this way.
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
# musl-gcc's specs know only -static: their link line replaces the one that
# would turn -static-pie into the linker's options, and they start every
# program with Scrt1.o, which leaves the relocations undone.  A second specs
# file, read after them, gives -static-pie musl's self-relocating start
# (rcrt1.o) and the linker's options for it, and leaves everything else as
# musl-gcc's specs have it.  It is written into the build tree (of each
# compiler check too: a toolchain file is read again for every one),
# changed only when its text changes.
set(musl_lib /usr/lib/${musl_processor}-linux-musl)
set(musl_pie_specs ${CMAKE_BINARY_DIR}/musl-static-pie.specs)
string(CONCAT musl_pie_text
  "%rename startfile musl_startfile\n\n"
  "*startfile:\n"
  "%{static-pie:${musl_lib}/rcrt1.o ${musl_lib}/crti.o crtbeginS.o%s;:%(musl_startfile)}\n\n"
  "%rename link musl_link\n\n"
  "*link:\n"
  "%{static-pie:-nostdlib -static -pie --no-dynamic-linker -z text;:%(musl_link)}\n")
file(CONFIGURE OUTPUT ${musl_pie_specs} CONTENT "${musl_pie_text}" @ONLY)
# Added to what the project set from CPPFLAGS, once: a toolchain file is
# read again for every compiler check.
if(NOT CMAKE_CXX_FLAGS_INIT MATCHES "musl-gcc[.]specs")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -specs=${musl_specs} -specs=${musl_pie_specs}")
endif()
# The compile flags are on the link line too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie")
