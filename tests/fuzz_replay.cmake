# The committed corpora replayed through the fuzz targets' checks, built
# with this build's compiler and without libFuzzer (fuzz/replay.cpp): a
# fault that a seed input finds shows in every build's ctest, not only in
# the clang fuzz runs.  The targets read their inputs through libFuzzer's
# header-only FuzzedDataProvider, which comes with clang.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
file(GLOB clang_include_dirs /usr/lib/llvm-*/lib/clang/*/include)
# A header alone, the same for every target: looked for on the build
# machine also in a cross build.
find_path(FUZZED_DATA_PROVIDER_DIR fuzzer/FuzzedDataProvider.h HINTS ${clang_include_dirs} NO_CMAKE_FIND_ROOT_PATH)
if(NOT FUZZED_DATA_PROVIDER_DIR)
  add_script_test(fuzz_replay
    COMMAND sh -c "echo 'SKIP: fuzzer/FuzzedDataProvider.h is not installed (package clang)' >&2; exit 77")
  return()
endif()
# The one header, alone: clang's directory holds its own stddef.h and the
# like, which another compiler must not see.
set(provider_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzzed_data_provider)
configure_file(${FUZZED_DATA_PROVIDER_DIR}/fuzzer/FuzzedDataProvider.h ${provider_dir}/fuzzer/FuzzedDataProvider.h
               COPYONLY)

foreach(target ${FUZZ_TARGETS})
  set(checks ${${target}_CHECKS})
  if(NOT checks STREQUAL "runtime")
    set(checks ${checks}_routines)
  endif()
  add_executable(replay_${target} ${PROJECT_SOURCE_DIR}/fuzz/${target}.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay.cpp)
  target_include_directories(replay_${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(replay_${target} SYSTEM PRIVATE ${provider_dir})
  target_link_libraries(replay_${target} PRIVATE runtime ${checks})
  target_compile_options(replay_${target} PRIVATE -Wall -Wextra)
  string(REGEX REPLACE "^fuzz_" "" surface ${target})
  add_script_test(fuzz_replay_${surface}
    COMMAND replay_${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${target})
endforeach()
