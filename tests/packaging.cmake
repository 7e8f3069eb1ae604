# The manual pages and the packages.  The pages come from install_man_page
# (cmake/packaging.cmake).
#
# A cross build leaves these checks to the build machine's own build: the
# packages are built for the build machine whatever this tree's target, and
# help2man runs the programs directly.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
get_property(man_pages GLOBAL PROPERTY MAN_PAGES)
add_script_test(man_pages
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_man_pages.sh ${PROJECT_VERSION} ${man_pages})

# help2man can make a page of each program from its --help and --version.
get_property(programs GLOBAL PROPERTY PROGRAMS)
set(program_files "")
foreach(program ${programs})
  list(APPEND program_files $<TARGET_FILE:${program}>)
endforeach()
add_script_test(help2man_pages
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_help2man.sh ${PROJECT_VERSION}
          ${CMAKE_CURRENT_BINARY_DIR}/help2man ${program_files})

# The packages are built afresh from the sources whatever this build tree's
# configuration, so the sanitizer build leaves these two tests to the
# normal one.
if(SANITIZED_BUILD)
  return()
endif()

# The Debian packages, built by scripts/package (dpkg-buildpackage in a copy
# of the sources), checked with lintian and hardening-check, unpacked and
# run on the examples.  Inside the package build itself (debian/rules sets
# PACKAGE_BUILD) both tests skip, saying so, rather than build packages
# within the build of the packages.
#
# What the package must hold comes from the programs (add_program): one
# word per program, NAME:ALIAS:MAN_PAGE:EXAMPLE,EXAMPLE... (the examples by
# their file names; an empty field where the program has none), so that
# the check covers a new program without an edit of its own.
set(package_programs "")
foreach(program ${programs})
  set(fields ${program})
  foreach(property PROGRAM_ALIAS PROGRAM_MAN_PAGE)
    get_target_property(value ${program} ${property})
    if(NOT value)
      set(value "")
    endif()
    string(APPEND fields ":${value}")
  endforeach()
  get_target_property(examples ${program} PROGRAM_EXAMPLES)
  set(names "")
  foreach(example ${examples})
    if(example)
      get_filename_component(example ${example} NAME)
      list(APPEND names ${example})
    endif()
  endforeach()
  string(REPLACE ";" "," names "${names}")
  list(APPEND package_programs "${fields}:${names}")
endforeach()
add_script_test(package
  COMMAND ${CMAKE_COMMAND} -E env CMAKE=${CMAKE_COMMAND} PACKAGE_BUILD=$<BOOL:${PACKAGE_BUILD}>
          sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_package.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/package_check ${PROJECT_VERSION}
          ${package_programs})
set_tests_properties(package PROPERTIES TIMEOUT 900)

# Two package builds of one commit give the same bytes.
add_script_test(package_reproducible
  COMMAND ${CMAKE_COMMAND} -E env PACKAGE_BUILD=$<BOOL:${PACKAGE_BUILD}>
          sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_reproducible.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/package_reproducible)
set_tests_properties(package_reproducible PROPERTIES TIMEOUT 900)
