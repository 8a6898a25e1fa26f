# The stand-in file-system library in its variants, each as libdokan.so in a folder of its own
# under the build tree's fake_dokan/ (the engine's tests name the folder to load from).
set(fake_dokan_variants
  "v600:600"
  "v599:599"
  "v387:387"
  "v386:386"
  "v372:0"
  "no-main:600:FAKE_DOKAN_WITHOUT_MAIN"
  "no-unmount:600:FAKE_DOKAN_WITHOUT_UNMOUNT"
  "no-remove:600:FAKE_DOKAN_WITHOUT_REMOVE")
set(fake_dokan_targets)
foreach(variant IN LISTS fake_dokan_variants)
  string(REPLACE ":" ";" parts "${variant}")
  list(GET parts 0 folder)
  list(GET parts 1 version)
  string(REPLACE "-" "_" target_suffix "${folder}")
  set(target fake_dokan_${target_suffix})
  add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_dokan.cpp)
  target_link_libraries(${target} PRIVATE platform_dokan_headers)
  target_compile_definitions(${target} PRIVATE FAKE_DOKAN_VERSION=${version})
  list(LENGTH parts count)
  if(count GREATER 2)
    list(GET parts 2 omitted)
    target_compile_definitions(${target} PRIVATE ${omitted})
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME dokan PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_dokan/${folder} SORVAN_NO_UNITY ON)
  list(APPEND fake_dokan_targets ${target})
endforeach()
