# The readers of bulk server replies: the frame they share, the BODYSTRUCTURE part tree, the FETCH
# reply and its header fields, the folder listing, the outgoing queue,
# the idle connection's notifications.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/body_structure_part.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch_body_structure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch_header_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header_fields_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outgoing_queue_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_table_row.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_fetch_items.cpp)
sorvan_flex_scanner(mapi_protocol ${CMAKE_CURRENT_LIST_DIR}/fetch_header.l)
sorvan_flex_scanner(mapi_protocol ${CMAKE_CURRENT_LIST_DIR}/header_fields.l)
sorvan_flex_scanner(mapi_protocol ${CMAKE_CURRENT_LIST_DIR}/list_reply.l)
sorvan_flex_scanner(mapi_protocol ${CMAKE_CURRENT_LIST_DIR}/notifications.l)
sorvan_flex_scanner(mapi_protocol ${CMAKE_CURRENT_LIST_DIR}/outgoing_queue.l)

# The part tree, and the FETCH reply with its header fields against the scripted test server.
# HeaderFieldsTest reads long address lists and header blocks: 66 to 81 s under the sanitizers on
# a loaded machine.
sorvan_add_test(NAME mapi_protocol_reply_test
  TIMEOUT 300
  SOURCES reply_frame_test.cpp
          body_structure_part_test.cpp
          fetch_header_parser_test.cpp
          header_fields_test.cpp
          list_parser_test.cpp
          outgoing_queue_parser_test.cpp
          notifications_parser_test.cpp
  LIBS mapi_protocol
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_reply_test)

# The FETCH reply against a throwaway Dovecot holding the MIME corpus of tests/corpus (appended and
# described by Python's imaplib and email package, Debian's interpreter).
sorvan_add_test(NAME mapi_protocol_reply_dovecot_test
  SOURCES fetch_dovecot_test.cpp
  LIBS mapi_protocol
  LABELS peers
  THREAD_SYSTEM
  PEERS SORVAN_MIME_CORPUS ${PROJECT_SOURCE_DIR}/tests/corpus/mime_corpus.py)
sorvan_use_test_peers(mapi_protocol_reply_dovecot_test)

# The outgoing queue against a throwaway Dovecot: Date forms appended and flagged by Python's imaplib
# and compared with its email.utils (outgoing_queue_peer.py).
sorvan_add_test(NAME mapi_protocol_queue_dovecot_test
  SOURCES outgoing_queue_dovecot_test.cpp
  LIBS mapi_protocol
  LABELS peers
  THREAD_SYSTEM
  PEERS SORVAN_QUEUE_PEER outgoing_queue_peer.py)
sorvan_use_test_peers(mapi_protocol_queue_dovecot_test)

# Folder names in the listing as Dovecot's doveadm encodes them (lib/base/codec's mutf7_peer.py).
sorvan_add_test(NAME mapi_protocol_list_names_test
  SOURCES list_names_peer_test.cpp
  LIBS mapi_protocol
  LABELS peers
  THREAD_SYSTEM
  PEERS SORVAN_DOVEADM /usr/bin/doveadm
        SORVAN_MUTF7_PEER ${PROJECT_SOURCE_DIR}/lib/base/codec/mutf7_peer.py)
sorvan_use_test_peers(mapi_protocol_list_names_test)

# Listing, subscriptions and account settings against the stateful mailbox test server, read by
# the client's LIST parser and its own reply readers.
sorvan_add_test(NAME mapi_protocol_list_mailbox_test
  SOURCES list_mailbox_test.cpp
  LIBS mapi_protocol
  LABELS peers
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_list_mailbox_test)

# The folder watcher's notifications as the stateful mailbox test server pushes them for another
# session's message changes, read by the client's notification parser.
sorvan_add_test(NAME mapi_protocol_notifications_mailbox_test
  SOURCES notifications_mailbox_test.cpp
  LIBS mapi_protocol
  LABELS peers
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_notifications_mailbox_test)
