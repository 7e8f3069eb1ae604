# The manual pages and the packages.  The pages come from install_man_page
# (cmake/packaging.cmake).
get_property(man_pages GLOBAL PROPERTY MAN_PAGES)
add_test(NAME man_pages
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_man_pages.sh ${PROJECT_VERSION} ${man_pages})
