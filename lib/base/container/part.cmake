# The counted B-tree arrays.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/btree_array.cpp)

sorvan_add_test(NAME base_container_test
  SOURCES btree_array_test.cpp
  LIBS base)
