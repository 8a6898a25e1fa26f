# The folder synchroniser: the sync object of one folder pair, its data and its change events
# (folder_sync/).
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_local_writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_upload_deleted.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_copies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_new_msgs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_conflicts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_upload_modified.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_download_changes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_deep_scan.cpp
  # The steps of the synchroniser's queues: properties, content, search scan, hierarchy.
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_sync_hierarchy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generic_folder_wrapper.cpp)

# The change events over every ordered pair and triple of events on one message against a model
# of the queues, the edge cases of each event, the flags and figures, the failure classes and the
# remote-delete lock on a stepped clock.
# The scans of the local folder over a local store file (folder_sync_scan_test.cpp): batches, the
# kinds of messages, the derived server parent, read failures and a scan killed at its points; the
# wrapped message flags and the removed-entries list written through a folder wrapper.
# Init over two local store files, one in the server's place (folder_sync_init_test.cpp); the
# upload of deletions over the same pair with faults on either side (folder_sync_upload_deleted_test.cpp)
# and the pairing of server copies with queued local copies (folder_sync_copies_test.cpp); the
# retry counts, download batches and receive folder's delay, the pairing of server messages with
# the local messages standing for them and the upload's edge cases (folder_sync_new_msgs_test.cpp);
# the upload of offline changes: the id rule, the agreed digests' and the conflict marker's stored
# forms, the conflict table, busy, refused and gone messages on either side, a kept abort and a
# read-only server folder, a read-state download, a message open in two client wrappers
# (folder_sync_upload_modified_test.cpp);
# the download of server changes and deletions with offline changes, faults on either side and the
# races of an edit and a deletion, and the deep scan's rows and finalisation
# (folder_sync_download_changes_test.cpp).
sorvan_add_test(NAME mapi_offline_folder_sync_test
  SOURCES folder_sync_object_test.cpp folder_sync_scan_test.cpp folder_sync_init_test.cpp
          folder_sync_upload_deleted_test.cpp folder_sync_copies_test.cpp
          folder_sync_new_msgs_test.cpp folder_sync_upload_modified_test.cpp
          folder_sync_download_changes_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  PEERS SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)

# The update from the server against the mailbox test server, its control port playing another
# client while the profile was away.
# The uploads of deletions and copies over a local store file and the server's Inbox, judged by the
# fault suite's checker, also with the connection dropped under each command and after a pass
# killed between the server's deletion and the update of the removed-entries list; the demoted
# copies uploaded once as new messages; the upload of a new message clean, killed before the server
# save and between the save and the stamp (paired after the restart without a second save, or
# written into when changed meanwhile), and with its request dropped; a message submitted offline
# killed before the server's submission (submitted once after the restart) and between it and the
# local record (not submitted again); ten new server messages
# downloaded with one call in one fetch without bodies, and with their plain bodies in one more at
# a level with bodies; thirty read ahead in one window (their bodies and attachments' parts and
# properties fetched once for all), three of them changed or deleted on the server before their
# copies (copied as changed, not at all), and the window's first fetch dropped; an edit against a deletion either way and both sides deleting, clean, with
# the connection dropped under each command of the steps and killed at each of their points; an
# edit made while away against a deletion, the check of the server's copy cut off;
# changes the watcher never pushed found by the deep scan; a server message's pushes heard twice,
# before and after its download and while it waits for a retry, bringing it down once; a new
# message's upload cut before its property save going up whole after it; a server edit of a kept
# message read back once watched and when made before the store's watch took hold
# (folder_sync_upload_mailbox_test.cpp).
# The content driver over a local store file and the server's Inbox: each of its states as a table
# of cases, the sync key's commit, the download retries and the compaction as tables, a folder
# changed on both sides brought into agreement by its calls alone (folder_sync_content_test.cpp).
# The search-folder scan over a search folder the server's control port made: the full scan and the
# queues following the server's search, a new key restarting it, every kind of key list tagged and
# untagged (up to the 4095 characters a list holds), the keys taken and those above 0xFFFF ignored,
# the queues' bounds, the retries and a message held open, a copy mapped between two calls of the
# driven scan (folder_sync_search_mailbox_test.cpp).
sorvan_add_test(NAME mapi_offline_folder_sync_mailbox_test
  SOURCES folder_sync_update_mailbox_test.cpp folder_sync_upload_mailbox_test.cpp
          folder_sync_content_test.cpp folder_sync_search_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  PEERS SORVAN_SYNC_CHECKER ../../../tests/sync/checker.py
        SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
sorvan_use_test_peers(mapi_offline_folder_sync_mailbox_test)

# The properties step of a folder pair against the mailbox test server and a local store file: the
# sync properties table, the offline folder changes (uploaded, given back after a refusal, whole
# folder either way, a read-only server folder's values downloaded), the read-state changes in
# batches (a refused batch keeping the list, a malformed record skipped, a pending list that
# cannot be moved kept), and the folder name (the server's rename, an offline rename kept, clashes).
sorvan_add_test(NAME mapi_offline_folder_sync_props_test
  SOURCES folder_sync_props_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  PEERS SORVAN_SAVE_PEER ../../msgstore/save_peer.py)
sorvan_use_test_peers(mapi_offline_folder_sync_props_test)

# The offline work of one folder (a new message, a copy, a deletion) under a matrix of faults
# against the mailbox test server, judged by the fault suite's checker: the connection dropped
# under each command of a clean round after its request and after its reply, the server restarted
# under a held reply, the clock stepped both ways, the client killed at seeded random times.
# About 50 rounds: 47 s alone on a loaded machine, a core's share of the run.
sorvan_add_test(NAME mapi_offline_folder_sync_faults_test
  SOURCES folder_sync_faults_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  HEAVY FolderSyncFaultsTest
  TIMEOUT 600
  PEERS SORVAN_SYNC_CHECKER ../../../tests/sync/checker.py
        SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
sorvan_use_test_peers(mapi_offline_folder_sync_faults_test)

# Hierarchy step: the subfolders of paired folders against the mailbox test server and a local
# store file, one server for the table of cases (pairs, new and moved folders on either side, a
# rename, deletions on either side, the initial states, a failed open that proves nothing).
sorvan_add_test(NAME mapi_offline_folder_sync_hierarchy_test
  SOURCES folder_sync_hierarchy_mailbox_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM
  PEERS SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
sorvan_use_test_peers(mapi_offline_folder_sync_hierarchy_test)
