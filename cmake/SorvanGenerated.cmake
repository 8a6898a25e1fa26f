# Generated scanners (flex) and parsers (bison).
#
#   sorvan_flex_scanner(<target> <file.l>)
#     Adds the C++ scanner generated from <file.l> (in the current source folder) to <target>.
#     Scanners are flex C++ classes on flex's own FlexLexer with full tables (-Cf); the .l file
#     names its class with %option prefix="ll<Name>" (class ll<Name>FlexLexer).
#     Every generated scanner is compiled with lib/base/scan/scanner_error.h forced in, whose
#     YY_FATAL_ERROR throws sorvan::ScannerError in place of flex's exit(2): input never ends
#     the process. The code that calls yylex() catches it and fails the parse.
#
#   sorvan_bison_parser(<target> <file.y>)
#     Adds the C parser generated from <file.y> to <target>, with its header (<stem>.tab.h)
#     reachable as "<stem>.tab.h" from the target's sources.

find_package(FLEX 2.6 REQUIRED)
find_package(BISON 3.0 REQUIRED)

# Generated code is flex's and bison's, not ours: their warnings are not ours to mend.
set(SORVAN_GENERATED_WARNINGS -Wno-sign-compare -Wno-unused-function -Wno-unused-parameter
    -Wno-unused-but-set-variable -Wno-unused-variable -Wno-implicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND SORVAN_GENERATED_WARNINGS -Wno-unused-but-set-variable -Wno-deprecated-register
       -Wno-null-conversion)
endif()

# Generated files stand alone: flex's and bison's macros must not meet other files in a unity batch,
# and they need no precompiled test header.
set(SORVAN_GENERATED_PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)

function(sorvan_flex_scanner target source)
  get_filename_component(stem ${source} NAME_WE)
  get_filename_component(input ${source} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${stem}_scanner.cpp)
  # Relative names in the generated #line directives: the file is the same in every clone.
  file(RELATIVE_PATH relative_input ${CMAKE_CURRENT_BINARY_DIR} ${input})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${FLEX_EXECUTABLE} -Cf --nounistd -o ${stem}_scanner.cpp ${relative_input}
    DEPENDS ${input}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "flex ${source}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES
    COMPILE_OPTIONS "${SORVAN_GENERATED_WARNINGS};-include;lib/base/scan/scanner_error.h"
    ${SORVAN_GENERATED_PROPERTIES})
endfunction()

function(sorvan_bison_parser target source)
  get_filename_component(stem ${source} NAME_WE)
  get_filename_component(input ${source} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${stem}.tab.cpp)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${stem}.tab.h)
  file(RELATIVE_PATH relative_input ${CMAKE_CURRENT_BINARY_DIR} ${input})
  add_custom_command(
    OUTPUT ${output} ${header}
    COMMAND ${BISON_EXECUTABLE} -Wno-other --defines=${stem}.tab.h -o ${stem}.tab.cpp ${relative_input}
    DEPENDS ${input}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "bison ${source}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  set_source_files_properties(${output} PROPERTIES COMPILE_OPTIONS "${SORVAN_GENERATED_WARNINGS}"
    ${SORVAN_GENERATED_PROPERTIES})
endfunction()
