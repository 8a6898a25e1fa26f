# The message service's configuration: the dialogs' record and runners, the given values, the
# display name, the configuration UI's mutex.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logon_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_entry_point.cpp
  ${CMAKE_CURRENT_LIST_DIR}/change_password_dialog.cpp)

sorvan_add_test(NAME mapi_common_profile_test
  SOURCES service_entry_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)

# The logon test against the mailbox test server.
sorvan_add_test(NAME mapi_common_profile_mailbox_test
  SOURCES logon_test_mailbox_test.cpp
  LIBS mapi_common platform_ui_testing
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_profile_mailbox_test)

# The service entry and the store logon's profile refresh over the platform's profile
# administration.
sorvan_add_test(NAME mapi_common_profile_config_test
  SOURCES profile_config_test.cpp
  LIBS mapi_common platform_mapi_host platform_mapi_testing
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_profile_config_test)
