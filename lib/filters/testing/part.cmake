# Test support: filter sets generated from a seed (the round-trip tests, the fuzz seeds, the peer
# tests and the benchmarks use them).
add_library(filters_testing
  ${CMAKE_CURRENT_LIST_DIR}/filter_set_generator.cpp)
target_link_libraries(filters_testing PUBLIC filters)
