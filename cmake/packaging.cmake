# Installation and packages.
#
#   bin/                        each program (add_program) and its alias
#   share/man/man1/             each program's manual page, gzip -9n
#   share/doc/<project>/        README.md, copyright, changelog.gz, examples/
#
# under CMAKE_INSTALL_PREFIX (and DESTDIR).  The package target
# (scripts/package) builds the Debian packages and a tarball of the same
# tree into build/packages/ through cmake/debian/make-packages.sh, in a
# fresh build tree of its own with Debian's build flags.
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
gzip_file(changelog ${PROJECT_SOURCE_DIR}/NEWS ${DOC_BUILD_DIR}/changelog.gz)
install(FILES README.md cmake/debian/copyright ${DOC_BUILD_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ------------------------------------------------------------ packages

set(PACKAGE_OUTPUT_DIR ${PROJECT_BINARY_DIR}/packages)
set(MAKE_PACKAGES ${PROJECT_SOURCE_DIR}/cmake/debian/make-packages.sh)
add_custom_target(package
  COMMAND sh ${MAKE_PACKAGES} ${PROJECT_SOURCE_DIR} ${PACKAGE_OUTPUT_DIR} ${PROJECT_BINARY_DIR}/package-build
  USES_TERMINAL
  VERBATIM)
