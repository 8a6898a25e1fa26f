# In-memory MAPI objects for tests: a store with folders, messages and their tables.
add_library(platform_mapi_testing
  ${CMAKE_CURRENT_LIST_DIR}/memory_objects.cpp)
target_link_libraries(platform_mapi_testing PUBLIC platform_mapi platform_mapi_table platform_mapi_storage)
