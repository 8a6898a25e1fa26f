# Work pools and the cron: jobs run on worker threads.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/work_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cron.cpp)

# The cron's tests drive its clock by hand.
sorvan_add_test(NAME base_work_pool_test
  SOURCES work_pool_test.cpp cron_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)
