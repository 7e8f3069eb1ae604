# The hardening of the runtime and the programs, what Debian's
# dpkg-buildflags asks for with hardening=+all, added to PROGRAM_FLAGS and
# PROGRAM_LINK_FLAGS where CXXFLAGS and LDFLAGS do not already hold them
# (a Debian build passes them there):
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
# On Windows (MinGW-w64) the same compile flags but for the stack clash
# probes, which the target has anyway (every frame larger than a page calls
# ___chkstk_ms), and instead of -z, which PE has no use for, the image
# flags: relocatable at a random address above 4 GiB (--dynamicbase,
# --high-entropy-va) and data not executable (--nxcompat).  Both the canary
# and the checked copies come from libssp there (-lssp, linked statically).
#
# The sanitizer and fuzz presets turn HARDENING off: AddressSanitizer does
# its own checking of the same copies.
if(NOT HARDENING)
  return()
endif()
include(CheckCXXCompilerFlag)

# Whether the words of flags hold word.
function(flags_hold flags word result)
  string(FIND " ${flags} " " ${word} " at)
  if(at EQUAL -1)
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  list(APPEND PROGRAM_FLAGS $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
set(hardening_compile_flags -fstack-protector-strong -fstack-clash-protection -fcf-protection)
if(WIN32)
  list(REMOVE_ITEM hardening_compile_flags -fstack-clash-protection)
endif()
# clang takes a flag that does nothing on the target with a warning alone
# (-fstack-clash-protection on riscv64): as an error in the checks only, such
# a flag is found missing and left out.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_REQUIRED_FLAGS "-Werror=unused-command-line-argument")
endif()
foreach(flag ${hardening_compile_flags})
  flags_hold("${CMAKE_CXX_FLAGS}" ${flag} given)
  if(given)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    list(APPEND PROGRAM_FLAGS ${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)
if(WIN32)
  list(APPEND PROGRAM_LINK_FLAGS -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
  # Behind the objects on every link line, where a static archive must be.
  link_libraries(ssp)
  return()
endif()
string(REPLACE "," " " linker_words "${CMAKE_EXE_LINKER_FLAGS}")
foreach(option relro now)
  flags_hold("${linker_words}" ${option} given)
  if(NOT given)
    list(APPEND PROGRAM_LINK_FLAGS -Wl,-z,${option})
  endif()
endforeach()
