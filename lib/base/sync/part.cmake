# Monitors, recursive mutexes and slot semaphores: the locks everything else waits on.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recursive_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot_semaphore.cpp)

sorvan_add_test(NAME base_sync_test
  SOURCES monitor_test.cpp recursive_mutex_test.cpp slot_semaphore_test.cpp
  LIBS base
  LABELS concurrency)
