# Base objects, the error table and texts, per-thread texts, the process figures and the log hook.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/castable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hexcept.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_hook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_texts.cpp)

sorvan_add_test(NAME base_core_test
  SOURCES castable_test.cpp errors_test.cpp thread_texts_test.cpp
  LIBS base
  LABELS concurrency)

sorvan_add_test(NAME base_process_info_test
  SOURCES process_info_test.cpp
  LIBS base)
