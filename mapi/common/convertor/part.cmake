# The convertor of MAPI messages into Internet messages.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mail_convertor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapi_to_mime_file.cpp)

# Messages built in memory, converted and read back by Python's email package; the refusals.
sorvan_add_test(NAME mapi_common_convertor_test
  SOURCES mail_convertor_test.cpp
  LIBS mapi_common platform_mapi_testing
  PEERS SORVAN_CONVERTOR_PEER convertor_peer.py)
