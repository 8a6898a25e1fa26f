# The log service: the writer behind the level writers, its hourly files in day folders, the
# date offset, and the maintenance of old day folders.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_service.cpp)

sorvan_add_test(NAME mapi_common_log_files_test
  SOURCES log_files_test.cpp
  LIBS mapi_common)

# Eight threads logging while the files turn over; run under ThreadSanitizer too.
sorvan_add_test(NAME mapi_common_log_service_test
  SOURCES log_service_test.cpp
  LIBS mapi_common
  LABELS concurrency
  THREAD_SYSTEM)
