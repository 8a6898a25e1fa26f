# The store-level synchronisation: the job's server folder list and the pairing of new folders
# (store_sync/).
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/remote_folder_list.cpp)

# The server folder list and the pairing of new folders against the mailbox test server over a
# local store file: new local folders created on the server under free names, new server folders
# (another client's, a search folder with its criteria) created locally, parents not paired yet,
# a pairing killed between the creation and the stamp and at random times, the connection dropped
# under each command, judged by the fault suite's checker; and a list of 5,000 folders by one
# listing command or by the hierarchy table (a core kept busy by the server's and the reader's
# 5,000 folders: HEAVY).
sorvan_add_test(NAME mapi_offline_store_sync_mailbox_test
  SOURCES remote_folder_list_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  HEAVY RemoteFolderListMailboxTest
  PEERS SORVAN_SYNC_CHECKER ../../../tests/sync/checker.py
        SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
sorvan_use_test_peers(mapi_offline_store_sync_mailbox_test)
