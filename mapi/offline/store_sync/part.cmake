# The store-level synchroniser (store_sync/): the special messages kept equal on both sides.
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/special_messages.cpp)

# The category list between a local store file and the mailbox test server: present on one side or
# both, linked or not, edited offline, open in a client's wrapper, the server's list made again;
# the exchange dropped at each command, killed between download and link, the server restarted;
# judged by the server's census and the local store's reader.
sorvan_add_test(NAME mapi_offline_special_messages_mailbox_test
  SOURCES special_messages_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  PEERS SORVAN_CATEGORY_LISTS_PEER ${CMAKE_CURRENT_LIST_DIR}/category_lists_peer.py
        SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
sorvan_use_test_peers(mapi_offline_special_messages_mailbox_test)
