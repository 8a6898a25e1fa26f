# Search and sort criteria: MAPI restrictions and sort orders written as the server's criteria.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/search_criteria_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sort_criteria_writer.cpp)

sorvan_add_test(NAME mapi_protocol_criteria_test
  SOURCES search_criteria_writer_test.cpp sort_criteria_writer_test.cpp
  LIBS mapi_protocol)
