# What the protocol client needs of the provider runtime until the runtime itself is built: the
# profile context and its connection settings, the add-in's services and the message notifier.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/profile_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_context_maps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search_key_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generic_wrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_id_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_registry_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mailbox_drive_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_context_stores.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_context_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_context_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addin_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_notifier.cpp)

# The folder maintenance tests work on a real local store file, read beside them by Python's
# sqlite3.
find_package(SQLite3 REQUIRED)
sorvan_add_test(NAME mapi_protocol_runtime_test
  SOURCES profile_context_test.cpp
          profile_context_stores_test.cpp
          profile_context_folders_test.cpp
          generic_wrapper_records_test.cpp
          addin_services_test.cpp
          profile_registry_test.cpp
  LIBS mapi_protocol platform_mapi_testing platform_mapi_localstore SQLite::SQLite3
  LABELS concurrency
  PEERS SORVAN_OFFLINE_STORE_PEER testing/offline_store_peer.py
        SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py
  THREAD_SYSTEM)

# Children killed during a resynchronisation and a recursive level change of a local store file,
# and while they save offline-change records through wrappers.
sorvan_add_test(NAME mapi_protocol_folders_crash_test
  SOURCES profile_context_folders_crash_test.cpp generic_wrapper_crash_test.cpp
  LIBS mapi_protocol platform_mapi_localstore SQLite::SQLite3
  THREAD_SYSTEM)

# Entry-ID translation, named-property tags and the open objects, over recording wrappers and
# sync objects and the in-memory stores; their races run under ThreadSanitizer too.
sorvan_add_test(NAME mapi_protocol_offline_maps_test
  SOURCES profile_context_maps_test.cpp generic_wrapper_test.cpp
  LIBS mapi_protocol platform_mapi_testing
  LABELS concurrency
  THREAD_SYSTEM)

# The registry values the connection checker follows: parsed from tables of bytes, read from a
# registry file of the test's own; the drive step over recording engines.
sorvan_add_test(NAME mapi_protocol_registry_values_test
  SOURCES connection_registry_values_test.cpp mailbox_drive_control_test.cpp
  LIBS mapi_protocol
  THREAD_SYSTEM)
