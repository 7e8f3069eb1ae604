# The hardening of the runtime and the programs, what Debian's
# dpkg-buildflags asks for with hardening=+all, added to PROGRAM_FLAGS and
# PROGRAM_LINK_FLAGS whatever CXXFLAGS and LDFLAGS already hold:
#
#   -D_FORTIFY_SOURCE=2        checked copies where a buffer's size is known;
#                              left out of Debug builds, where glibc warns
#                              that it needs the optimiser, and when
#                              CPPFLAGS sets a level of its own
#   -fstack-protector-strong   a canary in every frame with an array
#   -fstack-clash-protection   probes for frames larger than a page
#   -fcf-protection            IBT and shadow-stack marking (x86)
#   -Wl,-z,relro,-z,now        read-only relocations, immediate binding
#
# The sanitizer and fuzz presets turn HARDENING off: AddressSanitizer does
# its own checking of the same copies.
if(NOT HARDENING)
  return()
endif()
include(CheckCXXCompilerFlag)

if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  list(APPEND PROGRAM_FLAGS $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
list(APPEND PROGRAM_FLAGS -fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    list(APPEND PROGRAM_FLAGS ${flag})
  endif()
endforeach()
list(APPEND PROGRAM_LINK_FLAGS -Wl,-z,relro,-z,now)
