# The store-level synchronisation (store_sync/): the store's sync object, the pairing of the
# special folders, the special messages kept equal on both sides, the job's server folder list
# with the pairing of new folders, and the job's parts of a profile that synchronises for real.
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/special_folder_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msg_store_sync_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/special_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_folder_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_sync_parts.cpp)

# Against the mailbox test server with a local store file: the special folders paired by the
# server's names and by properties, the store tied to the mailbox after the wait for the default
# folders on a stepped clock (the synchroniser's stop ending it), the root objects kept, replaced
# or made, the store's properties changed offline uploaded or given back.
sorvan_add_test(NAME mapi_offline_store_sync_mailbox_test
  SOURCES store_sync_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_offline_store_sync_mailbox_test)
