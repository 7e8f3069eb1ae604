# Installation and packages.
#
#   bin/                        each program (add_program) and its alias
#   share/man/man1/             each program's manual page, gzip -9n
#   share/doc/<project>/        README.md, copyright, changelog.gz, examples/
#
# under CMAKE_INSTALL_PREFIX (and DESTDIR).  The Debian packages come from
# debian/ (dpkg-buildpackage, debhelper's cmake build system): this install
# is what the package holds, and debhelper strips the programs into the
# -dbgsym package and compresses README.md.  scripts/package builds them in
# a copy of the sources, into build/packages/ (the package target runs it).
# debian/rules configures with PACKAGE_BUILD on: the package checks of the
# suite (tests/packaging.cmake) skip inside the package build, and the
# project's version must be the newest entry of NEWS (a link to
# debian/changelog: the one file of the changes, in Debian's format).
include(GNUInstallDirs)
find_program(GZIP_PROGRAM NAMES gzip REQUIRED)

# A symbolic link NAME -> TARGET made at install time in DIR (relative to
# the prefix), wherever the prefix and DESTDIR point then.
function(install_symlink dir target name)
  install(CODE "
    set(dir \"${dir}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    set(link \"\$ENV{DESTDIR}\${dir}/${name}\")
    message(STATUS \"Installing: \${link} -> ${target}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
    file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)
  ")
endfunction()

# FILE compressed the way Debian wants it (gzip -9n: no name, no time
# stamp) into OUTPUT, by the target TARGET.
function(gzip_file target file output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9n -c ${file} > ${output}
    DEPENDS ${file}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# A manual page of man/, with the project's version filled in, in the build
# tree (MAN_PAGE_DIR, for man -l and the tests) and installed compressed,
# with a link for the alias when there is one.  The pages are recorded in
# the global property MAN_PAGES.
set(MAN_PAGE_DIR ${PROJECT_BINARY_DIR}/man)
function(install_man_page page alias)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${MAN_PAGE_DIR}/${page} @ONLY)
  gzip_file(man_${page} ${MAN_PAGE_DIR}/${page} ${MAN_PAGE_DIR}/${page}.gz)
  set_property(GLOBAL APPEND PROPERTY MAN_PAGES ${MAN_PAGE_DIR}/${page})
  get_filename_component(section ${page} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  install(FILES ${MAN_PAGE_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  if(alias)
    install_symlink(${CMAKE_INSTALL_MANDIR}/man${section} ${page}.gz ${alias}.${section}.gz)
  endif()
endfunction()

set(DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${DOC_BUILD_DIR})
# The changes: debian/changelog, which NEWS links to.
gzip_file(changelog ${PROJECT_SOURCE_DIR}/debian/changelog ${DOC_BUILD_DIR}/changelog.gz)
install(FILES README.md debian/copyright ${DOC_BUILD_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ------------------------------------------------------------ packages

option(PACKAGE_BUILD "Set by debian/rules: this tree is the build of the Debian packages" OFF)
if(PACKAGE_BUILD)
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog news_top LIMIT_COUNT 1)
  string(REGEX MATCH "^${PROJECT_NAME} \\(([^)]*)\\)" news_top "${news_top}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "The newest NEWS entry is ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}")
  endif()
endif()

set(PACKAGE_OUTPUT_DIR ${PROJECT_BINARY_DIR}/packages)
add_custom_target(package
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/package ${PACKAGE_OUTPUT_DIR}
  USES_TERMINAL
  VERBATIM)
