# The synchroniser's spine: the sync objects' pool and queues, the profiler, the store
# synchroniser and its job (sync/).
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sync_object_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_profiler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msg_store_sync_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_synchroniser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_progress_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_progress_listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_progress_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_processing_thread.cpp)

# The containers and the profiler over scripted objects and a stepped clock; the synchroniser and
# its job with scripted objects on a profile context, threads calling in, two synchronisers (and
# two processes) on one store.
sorvan_add_test(NAME mapi_offline_sync_test
  SOURCES sync_object_pool_test.cpp sync_profiler_test.cpp store_synchroniser_test.cpp sync_signals_test.cpp
    sync_progress_display_test.cpp sync_progress_listener_test.cpp
    sync_progress_dialog_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_ui_testing
  PEERS SORVAN_IPC_PEER ${CMAKE_CURRENT_LIST_DIR}/ipc_peer.py
  LABELS concurrency
  THREAD_SYSTEM)

# Two processes on one offline store, the first killed at the job's named points and at random
# times; a child saving through the wrapper store over a local store file, killed the same ways
# (a forked child starts threads: not under ThreadSanitizer); a child running a client's message
# script through message wrappers, killed the same ways; a child finishing submissions through the
# wrapper store, killed the same ways.
sorvan_add_test(NAME mapi_offline_sync_crash_test
  SOURCES store_synchroniser_crash_test.cpp ../store_wrapper_crash_test.cpp ../folder_wrapper_crash_test.cpp
          ../message_wrapper_crash_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM)

# The fault decorators of the test support over the in-memory store.
sorvan_add_test(NAME mapi_offline_sync_support_test
  SOURCES faulty_objects_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing
  THREAD_SYSTEM)
