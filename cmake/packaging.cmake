# Installation and packages.
#
#   bin/                      defmill, VOKRCPP and its lower-case name vokrcpp
#   share/man/man1/           defmill.1, VOKRCPP.1 (and vokrcpp.1)
#   share/doc/<project>/      README.md and examples/
#
# under CMAKE_INSTALL_PREFIX (and DESTDIR).  CPack makes a Debian package and
# a tarball of the same tree: scripts/package (cmake --build build --target
# package) leaves them in build/packages/.
include(GNUInstallDirs)

# The manual pages, with the project's version filled in.  Both are made
# whatever is built, so that both are checked.
set(MAN_PAGE_DIR ${PROJECT_BINARY_DIR}/man)
foreach(page defmill.1 VOKRCPP.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${MAN_PAGE_DIR}/${page} @ONLY)
endforeach()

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

install(TARGETS defmill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MAN_PAGE_DIR}/defmill.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/sample.h examples/sample.inc
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(TARGET VOKRCPP)
  install(TARGETS VOKRCPP RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install_symlink(${CMAKE_INSTALL_BINDIR} VOKRCPP vokrcpp)
  install(FILES ${MAN_PAGE_DIR}/VOKRCPP.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install_symlink(${CMAKE_INSTALL_MANDIR}/man1 VOKRCPP.1 vokrcpp.1)
  install(FILES examples/dialog.rc examples/dialog.rc.expected
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# ------------------------------------------------------------ packages

set(PACKAGE_MAINTAINER "defmill-tools maintainers <maintainers@defmill-tools.invalid>"
    CACHE STRING "Name and address for the packages' maintainer field")

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "defmill-tools")
set(CPACK_PACKAGE_CONTACT ${PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C header converter and VOK resource-script post-processor")
# The long description: no double quotes or semicolons, which CPack's
# generated configuration would not carry through.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Two small command-line text tools for programmers.\n"
  "defmill turns every #define line of a C header into a constant\n"
  "declaration, NAME = VALUE with the = in column 41, and copies every\n"
  "other line as it is.\n"
  "VOKRCPP repairs a Presentation Manager resource script written by the\n"
  "VOK resource editor, in place and without ever losing it: it replaces\n"
  "SLS_PRIMARYSCALE2 | by SS_TEXT | DT_VCENTER | and puts | 0x800 behind\n"
  "BKS_SPIRALBIND.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)  # addr2line finds the line of a run-time error

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
