# The back-end interface every store object reaches the server through, and its scriptable fake
# for the tests of the code above it.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/append_uid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/back_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acl_rights.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/part_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_cursor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_readers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_prop_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/part_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_back_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_back_end_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_back_end_parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_back_end_save.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_back_end_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_back_end_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_back_end_account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_folders.cpp)

# The fake itself: scripted answers, the record of calls, the default for what is not scripted;
# the rights codec; the copy of a downloaded part.
sorvan_add_test(NAME mapi_common_backend_test
  SOURCES fake_back_end_test.cpp acl_rights_test.cpp part_copy_test.cpp
  LIBS mapi_common)

# The session start's special-folder request against the scripted test server.
sorvan_add_test(NAME mapi_common_backend_session_test
  SOURCES session_folders_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_backend_session_test)

# The server back end: construction, session start, lock order, against the scripted server.
sorvan_add_test(NAME mapi_common_server_back_end_test
  SOURCES server_back_end_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_server_back_end_test)

# Search, sort and folder maintenance against the scripted server.
sorvan_add_test(NAME mapi_common_server_back_end_search_test
  SOURCES server_back_end_search_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_server_back_end_search_test)

# The rights, shares, rules, free/busy and account operations against the scripted server, and
# the tree-validity reader over a session on a stream.
sorvan_add_test(NAME mapi_common_server_back_end_account_test
  SOURCES server_back_end_account_test.cpp reply_readers_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_server_back_end_account_test)

# Threads that wait on the back end's mutex, against the scripted server; also run under
# ThreadSanitizer.
sorvan_add_test(NAME mapi_common_server_back_end_threads_test
  SOURCES server_back_end_threads_test.cpp
  LIBS mapi_common
  LABELS concurrency
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_server_back_end_threads_test)

# The named-property cache over the fake back end: table hits, server requests, signatures,
# local identifiers, and the lock order against a reader that holds the back end's mutex.
sorvan_add_test(NAME mapi_common_named_prop_cache_test
  SOURCES named_prop_cache_test.cpp
  LIBS mapi_common
  LABELS concurrency)

# The part loaders: golden commands, decoding (the MIME corpus against Python's email package),
# missing parts, broken replies, temporary files.
sorvan_add_test(NAME mapi_common_server_back_end_parts_test
  SOURCES server_back_end_parts_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM
  PEERS SORVAN_PARTS_PEER parts_peer.py)
sorvan_use_test_peers(mapi_common_server_back_end_parts_test)

# Saving, copying and deleting: golden commands, refusals, checks before the first byte.
sorvan_add_test(NAME mapi_common_server_back_end_save_test
  SOURCES server_back_end_save_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_server_back_end_save_test)

# Creating and opening objects, message completion, stored recipients.
sorvan_add_test(NAME mapi_common_server_back_end_objects_test
  SOURCES server_back_end_objects_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_server_back_end_objects_test)

# Table data: attachment rows over part trees, receive folders, rows of open objects.
sorvan_add_test(NAME mapi_common_server_back_end_tables_test
  SOURCES server_back_end_tables_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_server_back_end_tables_test)

# The read path's hard cases (tests/corpus/read_cases.py) on a throwaway Dovecot and on the mailbox
# test server: the FETCH reply and the part download, and the back end opening each message.
sorvan_add_test(NAME mapi_common_read_cases_test
  SOURCES read_cases_peer_test.cpp
  LIBS mapi_common
  LABELS peers
  THREAD_SYSTEM
  TIMEOUT 300
  PEERS SORVAN_READ_CASES ${PROJECT_SOURCE_DIR}/tests/corpus/read_cases.py)
sorvan_use_test_peers(mapi_common_read_cases_test)
