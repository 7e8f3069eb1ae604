# The manual pages and the packages.  The pages come from install_man_page
# (cmake/packaging.cmake).
get_property(man_pages GLOBAL PROPERTY MAN_PAGES)
add_test(NAME man_pages
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_man_pages.sh ${PROJECT_VERSION} ${man_pages})

# The Debian packages and the tarball, built as the package target builds
# them, checked with lintian and hardening-check, unpacked and run on the
# examples.
add_test(NAME package
  COMMAND ${CMAKE_COMMAND} -E env CMAKE=${CMAKE_COMMAND}
          sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_package.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/package_check ${PROJECT_VERSION})
set_tests_properties(package PROPERTIES TIMEOUT 600)

# Two builds of the packages from one commit give the same bytes.
add_test(NAME package_reproducible
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_reproducible.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/package_reproducible)
set_tests_properties(package_reproducible PROPERTIES TIMEOUT 600)
