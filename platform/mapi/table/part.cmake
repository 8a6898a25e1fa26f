# MAPI's table data objects and their live views, kept in the foundation's counted trees.
add_library(platform_mapi_table
  ${CMAKE_CURRENT_LIST_DIR}/display_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/row_comparison.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_view.cpp)
target_link_libraries(platform_mapi_table PUBLIC platform_mapi base PRIVATE ICU::uc)

sorvan_add_test(NAME platform_mapi_table_test
  SOURCES table_data_test.cpp display_table_test.cpp
  LIBS platform_mapi_table)

# The table engine against SQLite: random tables, restrictions and sort orders.
if(SORVAN_BUILD_TESTS)
  find_package(SQLite3 REQUIRED)
endif()
sorvan_add_test(NAME platform_mapi_table_sqlite_test
  SOURCES table_sqlite_test.cpp
  LIBS platform_mapi_table SQLite::SQLite3 ICU::uc)

# Notifications replayed against the views' rows, with a threaded variant for ThreadSanitizer.
sorvan_add_test(NAME platform_mapi_table_notification_test
  SOURCES table_notification_test.cpp
  LIBS platform_mapi_table
  LABELS concurrency)
