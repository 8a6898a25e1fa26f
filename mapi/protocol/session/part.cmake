# The server session: the IMAP frame of every command, logon and session start, the user
# information, and the replies read as number lists.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/account_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/body_prefetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credential_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_logon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_stub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_property_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notification_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_info.cpp)

# The pieces that need no server: credentials, versions, reply patterns.
sorvan_add_test(NAME mapi_protocol_session_units_test
  SOURCES credential_text_test.cpp
          imap_text_test.cpp
          server_version_test.cpp
  LIBS mapi_protocol)

# The session against the scripted test server: the command frame, recovery, the readers of
# number lists, logon, the session start and the user information.
sorvan_add_test(NAME mapi_protocol_session_test
  SOURCES account_commands_test.cpp
          folder_commands_test.cpp
          imap_stub_test.cpp
          message_commands_test.cpp
          named_property_commands_test.cpp
          notification_commands_test.cpp
          imap_logon_test.cpp
          session_start_test.cpp
          user_info_test.cpp
  LIBS mapi_protocol
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_session_test)

# Logon against real peers: a throwaway Dovecot with every mechanism, and with a throwaway MIT
# Kerberos realm for GSSAPI; the standard message commands and the quota against Dovecot, checked
# through Python's imaplib (imap_commands_peer.py); the stateful mailbox test server over TLS with
# the full session start, and the message commands, properties, copies and criteria against it.
sorvan_add_test(NAME mapi_protocol_session_peers_test
  SOURCES imap_logon_dovecot_test.cpp
          imap_logon_kerberos_test.cpp
          imap_logon_flaky_test.cpp
          imap_logon_mailbox_test.cpp
          message_commands_dovecot_test.cpp
          message_commands_mailbox_test.cpp
  LIBS mapi_protocol
  LABELS peers
  PEERS SORVAN_IMAP_PEER imap_commands_peer.py
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_session_peers_test)
