# A folder's server-backed contents table (above the back end and the object base): the table
# data with the folder's UID list, its views and their change tracking.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/contents_table_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_view_notifications.cpp)

# The contents table data over the fake back end: the UID list, placement of new UIDs from every
# neighbour reply shape, stored and deleted rows and what the views hear of them.
sorvan_add_test(NAME mapi_common_contents_table_data_test
  SOURCES contents_table_data_test.cpp
  LIBS mapi_common)

# The views over the fake back end, their notifications delivered through the host's support
# object on its own thread; a reader going through a view while rows change between its reads.
sorvan_add_test(NAME mapi_common_table_view_test
  SOURCES table_view_test.cpp table_view_model_test.cpp
  LIBS mapi_common platform_mapi_host platform_mapi_testing)

# The table data and a view over the server back end against the scripted server: the exact
# commands and what their replies do to the lists.
sorvan_add_test(NAME mapi_common_contents_table_server_test
  SOURCES contents_table_server_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_contents_table_server_test)

# Views used from several threads while changes arrive; also run under ThreadSanitizer.
sorvan_add_test(NAME mapi_common_table_view_threads_test
  SOURCES table_view_threads_test.cpp
  LIBS mapi_common
  LABELS concurrency)
