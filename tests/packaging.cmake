# The manual pages and the packages.  MAN_PAGE_DIR comes from
# cmake/packaging.cmake.

# Both manual pages: no groff warning, the version shown, man renders them.
add_test(NAME man_pages
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_man_pages.sh ${PROJECT_VERSION}
          ${MAN_PAGE_DIR}/defmill.1 ${MAN_PAGE_DIR}/VOKRCPP.1)

# The Debian package and the tarball, built, unpacked and run on the examples.
if(TARGET VOKRCPP)
  set(package_with_vokrcpp 1)
else()
  set(package_with_vokrcpp 0)
endif()
add_test(NAME package
  COMMAND ${CMAKE_COMMAND} -E env CPACK=${CMAKE_CPACK_COMMAND} CMAKE=${CMAKE_COMMAND}
          sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_package.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/package_check ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
          ${package_with_vokrcpp})
set_tests_properties(package PROPERTIES TIMEOUT 300)
