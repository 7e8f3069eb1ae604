# The runtime's include graph: no circle between its files, and the host
# layer at the bottom.
add_script_test(runtime_layers
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.sh ${PROJECT_SOURCE_DIR}/runtime)
