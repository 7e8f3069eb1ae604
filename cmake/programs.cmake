# add_program: one call adds a program of the project.
#
#   add_program(NAME
#               SOURCES source...
#               [LINE_TABLE source]      the report names positions in it
#               [MAN_PAGE page]          under man/, with @PROJECT_VERSION@
#               [ALIAS name]             a second name (a link) beside it
#               [EXAMPLES file...]       installed under share/doc/<project>/examples
#               [DEFINITIONS name...])   compile definitions of the program
#
# makes
#   NAME                 the executable, linked with the runtime, built with
#                        PROGRAM_FLAGS and PROGRAM_LINK_FLAGS and -g; its
#                        line table, when it has one, filled after linking
#                        (tools/linetab); installed into bin/ with its alias,
#                        manual page and examples, so that the packages hold
#                        them too
#   <name>_routines      the same sources as a library for the unit tests,
#                        main renamed to <name>_program_main (name in lower
#                        case)
#
# and records NAME in the global property PROGRAMS, which the packaging
# and its check read (tests/packaging.cmake: the package must hold each
# program with its alias, manual page and examples, read from the target's
# properties PROGRAM_ALIAS, PROGRAM_MAN_PAGE and PROGRAM_EXAMPLES).  add_program_variant(TARGET OF NAME DEFINITIONS ...) builds a
# further copy of a program with extra definitions (for tests), not
# installed.
include(GNUInstallDirs)

# On Windows each program carries the application manifest
# (cmake/windows/program.manifest), compiled by the resource compiler
# (windres).
if(WIN32)
  enable_language(RC)
  set(PROGRAM_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest)
  set(program_resources ${PROJECT_BINARY_DIR}/program.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${program_resources} @ONLY)
endif()

# The program's sources and flags on an executable target.
function(program_executable target sources line_table definitions)
  add_executable(${target} ${sources} ${program_resources})
  if(program_resources)
    # Compiled again when the manifest changes (the source properties are
    # the calling directory's).
    set_source_files_properties(${program_resources} PROPERTIES OBJECT_DEPENDS ${PROGRAM_MANIFEST})
  endif()
  target_link_libraries(${target} PRIVATE runtime)
  target_compile_options(${target} PRIVATE ${PROGRAM_FLAGS} -g)
  target_link_options(${target} PRIVATE ${PROGRAM_LINK_FLAGS})
  if(definitions)
    target_compile_definitions(${target} PRIVATE ${definitions})
  endif()
  if(line_table)
    # linetab runs on the build machine (tools/), also in a cross build.
    set(blob ${CMAKE_CURRENT_BINARY_DIR}/${target}.linetab)
    add_dependencies(${target} linetab)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND $<TARGET_FILE:linetab> $<TARGET_FILE:${target}> ${line_table} ${blob}
      COMMAND ${CMAKE_OBJCOPY} --update-section .linetab=${blob} $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

function(add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LINE_TABLE;MAN_PAGE;ALIAS" "SOURCES;EXAMPLES;DEFINITIONS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "add_program(${name}): no SOURCES")
  endif()
  program_executable(${name} "${arg_SOURCES}" "${arg_LINE_TABLE}" "${arg_DEFINITIONS}")
  set_target_properties(${name} PROPERTIES
    PROGRAM_SOURCES "${arg_SOURCES}"
    PROGRAM_LINE_TABLE "${arg_LINE_TABLE}"
    PROGRAM_DEFINITIONS "${arg_DEFINITIONS}"
    PROGRAM_ALIAS "${arg_ALIAS}"
    PROGRAM_MAN_PAGE "${arg_MAN_PAGE}"
    PROGRAM_EXAMPLES "${arg_EXAMPLES}")
  set_property(GLOBAL APPEND PROPERTY PROGRAMS ${name})

  string(TOLOWER ${name} lower)
  add_library(${lower}_routines STATIC ${arg_SOURCES})
  target_link_libraries(${lower}_routines PUBLIC runtime)
  target_include_directories(${lower}_routines PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${lower}_routines PRIVATE ${PROGRAM_FLAGS})
  target_compile_definitions(${lower}_routines PRIVATE main=${lower}_program_main ${arg_DEFINITIONS})

  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(arg_ALIAS)
    # The alias beside the executable in the build tree too.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${name} $<TARGET_FILE_DIR:${name}>/${arg_ALIAS}
      VERBATIM)
    install_symlink(${CMAKE_INSTALL_BINDIR} ${name} ${arg_ALIAS})
  endif()
  if(arg_MAN_PAGE)
    install_man_page(${arg_MAN_PAGE} "${arg_ALIAS}")
  endif()
  if(arg_EXAMPLES)
    install(FILES ${arg_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  endif()
endfunction()

function(add_program_variant target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OF" "DEFINITIONS")
  get_target_property(sources ${arg_OF} PROGRAM_SOURCES)
  get_target_property(line_table ${arg_OF} PROGRAM_LINE_TABLE)
  get_target_property(definitions ${arg_OF} PROGRAM_DEFINITIONS)
  if(NOT line_table)
    set(line_table "")
  endif()
  if(NOT definitions)
    set(definitions "")
  endif()
  list(APPEND definitions ${arg_DEFINITIONS})
  program_executable(${target} "${sources}" "${line_table}" "${definitions}")
endfunction()
