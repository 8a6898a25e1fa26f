# A scripted user for tests: waits for dialogs, reads their controls, presses their buttons.
add_library(platform_ui_testing
  ${CMAKE_CURRENT_LIST_DIR}/user.cpp)
target_link_libraries(platform_ui_testing PUBLIC platform_ui)
