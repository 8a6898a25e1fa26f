# The I/O progress dialog that a long read on the user-interface thread shows.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/io_progress.cpp)

# The dialog on its own thread, driven by a scripted user of the headless window stand-in.
sorvan_add_test(NAME mapi_protocol_progress_test
  SOURCES io_progress_test.cpp
  LIBS mapi_protocol platform_ui_testing
  LABELS concurrency
  THREAD_SYSTEM)
