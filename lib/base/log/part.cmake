# Per-thread log clients and the log printing on top of them.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_print.cpp)

sorvan_add_test(NAME base_log_test
  SOURCES log_client_test.cpp log_print_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)

# Without the thread system: no per-thread log records.
sorvan_add_test(NAME base_log_unrecorded_test
  SOURCES log_print_unrecorded_test.cpp
  LIBS base)
