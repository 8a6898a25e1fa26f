# The server connection: its streams (connection, prefetch input, error, IMAP literal).
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connection_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_literal_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prefetch_input_stream.cpp)

sorvan_add_test(NAME mapi_protocol_streams_test
  SOURCES connection_stream_test.cpp
          error_stream_test.cpp
          imap_literal_stream_test.cpp
          prefetch_input_stream_test.cpp
  LIBS mapi_protocol
  THREAD_SYSTEM)

# Streams shared between threads, and long reads on the user-interface thread with the progress
# dialog.
sorvan_add_test(NAME mapi_protocol_streams_threads_test
  SOURCES connection_stream_threads_test.cpp
          prefetch_input_progress_test.cpp
  LIBS mapi_protocol platform_ui_testing
  LABELS concurrency
  THREAD_SYSTEM)

# The protocol stub: the client side of one server connection.
target_sources(mapi_protocol PRIVATE ${CMAKE_CURRENT_LIST_DIR}/protocol_stub.cpp)

# The stub against the scripted test server, openssl-made certificates and a real Dovecot.
sorvan_add_test(NAME mapi_protocol_stub_test
  SOURCES protocol_stub_test.cpp
          protocol_stub_dovecot_test.cpp
  LIBS mapi_protocol
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_stub_test)

# A long read on the user-interface thread through the stub: the progress dialog appears, and the
# user gives up or the answer closes it (about twelve seconds each).
sorvan_add_test(NAME mapi_protocol_stub_progress_test
  SOURCES protocol_stub_progress_test.cpp
  LIBS mapi_protocol platform_ui_testing
  LABELS concurrency
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_protocol_stub_progress_test)
