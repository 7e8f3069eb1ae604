# The layers: no circle between the runtime's files, the host layer at the
# bottom and alone with the system's headers, the programs on the runtime
# only.  Then the check itself, on doctored copies of the tree: it fails on
# each kind of violation.
get_property(layer_programs GLOBAL PROPERTY PROGRAMS)
set(program_dirs "")
foreach(program ${layer_programs})
  get_target_property(program_dir ${program} SOURCE_DIR)
  list(APPEND program_dirs ${program_dir})
endforeach()
list(REMOVE_DUPLICATES program_dirs)
add_script_test(runtime_layers
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.sh ${PROJECT_SOURCE_DIR}/runtime ${program_dirs})
add_script_test(runtime_layers_check_refuses
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers_test.sh ${PROJECT_SOURCE_DIR})
