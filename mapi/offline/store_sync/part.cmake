# The store-level synchronisation (store_sync/): the store's sync object, the pairing of the
# special folders, the special messages kept equal on both sides, the job's server folder list
# with the pairing of new folders, and the job's parts of a profile that synchronises for real.
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/special_folder_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msg_store_sync_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/special_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_folder_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_sync_parts.cpp)

# Against the mailbox test server over a local store file (store_sync_mailbox_test.cpp): the
# special folders paired by the server's names and by properties, the store tied to the mailbox
# after the wait for the default folders on a stepped clock (the synchroniser's stop ending it),
# the root objects kept, replaced or made, the store's properties changed offline uploaded or
# given back. The server folder list and the pairing of new folders
# (remote_folder_list_mailbox_test.cpp): new local folders created on the server under free
# names, new server folders (another client's, a search folder with its criteria) created
# locally, parents not paired yet, a pairing killed between the creation and the stamp and at
# random times, the connection dropped and the server restarted under each command, judged by the
# fault suite's checker;
# and a list of 5,000 folders by one listing command or by the hierarchy table (a core kept busy
# by the server's and the reader's 5,000 folders: HEAVY).
sorvan_add_test(NAME mapi_offline_store_sync_mailbox_test
  SOURCES store_sync_mailbox_test.cpp remote_folder_list_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  HEAVY RemoteFolderListMailboxTest
  PEERS SORVAN_SYNC_CHECKER ../../../tests/sync/checker.py
        SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
sorvan_use_test_peers(mapi_offline_store_sync_mailbox_test)

# The category list between a local store file and the mailbox test server: present on one side or
# both, linked or not, edited offline, open in a client's wrapper, the server's list made again;
# the exchange dropped at each command, killed between download and link and at random times, the
# server restarted before it and under each of its commands;
# judged by the server's census and the local store's reader.
sorvan_add_test(NAME mapi_offline_special_messages_mailbox_test
  SOURCES special_messages_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  PEERS SORVAN_CATEGORY_LISTS_PEER ${CMAKE_CURRENT_LIST_DIR}/category_lists_peer.py
        SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
sorvan_use_test_peers(mapi_offline_special_messages_mailbox_test)
