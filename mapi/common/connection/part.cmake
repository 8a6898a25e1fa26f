# The connection checker of a profile context: its thread, the decisions of each check and the
# drive step, over the context's hooks.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connection_checker.cpp)

# Driven second by second on a stepped clock, and one test of the started thread.
sorvan_add_test(NAME mapi_common_connection_checker_test
  SOURCES connection_checker_test.cpp
  LIBS mapi_common platform_mapi_testing
  LABELS concurrency
  THREAD_SYSTEM)
if(TARGET mapi_common_connection_checker_test)
  # "FuseDrive" mounts a drive through libdokan.so, built beside the provider library.
  add_dependencies(mapi_common_connection_checker_test dokan)
  sorvan_test_build_paths(mapi_common_connection_checker_test SORVAN_DOKAN_LIBRARY $<TARGET_FILE:dokan>)
endif()
