# Search and sort criteria: MAPI restrictions and sort orders written as the server's criteria.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/search_criteria_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sort_criteria_writer.cpp)

sorvan_add_test(NAME mapi_protocol_criteria_test
  HEAVY SearchCriteriaWriterTest
  SOURCES search_criteria_writer_test.cpp sort_criteria_writer_test.cpp
  LIBS mapi_protocol)

# Random restrictions and sort orders read by Dovecot against the table engine's reading, over a
# fixture mailbox made by Python's email package (criteria_peer.py).
sorvan_add_test(NAME mapi_protocol_criteria_dovecot_test
  HEAVY CriteriaDovecotTest
  SOURCES criteria_dovecot_test.cpp
  LIBS mapi_protocol platform_mapi_table
  PEERS SORVAN_CRITERIA_PEER criteria_peer.py)
sorvan_use_test_peers(mapi_protocol_criteria_dovecot_test)

# The stored criteria read back from the "VYNGETSEARCH" reply.
target_sources(mapi_protocol PRIVATE ${CMAKE_CURRENT_LIST_DIR}/search_criteria_parser.cpp)
sorvan_add_test(NAME mapi_protocol_criteria_parser_test
  SOURCES search_criteria_parser_test.cpp
  LIBS mapi_protocol platform_mapi_table
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_criteria_parser_test)
