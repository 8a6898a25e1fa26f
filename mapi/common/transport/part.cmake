# What the transport logon shares with the store and the wrapper store: the outgoing properties
# of a message, the transport's UIDs and the prefix of its log lines.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/outgoing_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_uids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_prefix.cpp)

# The represented sender is read through the host's address book of one-off entries.
sorvan_add_test(NAME mapi_common_outgoing_props_test
  SOURCES outgoing_props_test.cpp
  LIBS mapi_common platform_mapi_host platform_mapi_testing)

# Threads racing to register the wrapper store's UID; run under ThreadSanitizer too.
sorvan_add_test(NAME mapi_common_transport_uids_test
  SOURCES transport_uids_test.cpp
  LIBS mapi_common
  LABELS concurrency)
