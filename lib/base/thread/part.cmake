# Threads and their records, object pools, read/write objects and their lock stripes, the listener
# registry, and the start-up of the thread system (thread_system.cpp), which calls down into the
# others.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rw_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_system.cpp)

sorvan_add_test(NAME base_thread_test
  SOURCES thread_test.cpp thread_system_test.cpp object_pool_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)

sorvan_add_test(NAME base_rw_object_test
  SOURCES rw_object_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)

sorvan_add_test(NAME base_listener_registry_test
  SOURCES listener_registry_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)
