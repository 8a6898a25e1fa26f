# The message service's configuration: the dialogs' record and runners, the given values, the
# display name, the configuration UI's mutex.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logon_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_entry_point.cpp
  ${CMAKE_CURRENT_LIST_DIR}/change_password_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_dialog_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autodiscovery_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_mapi_prop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_dialogs.cpp)
# Letters and digits of every script in the sanitised profile name.
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(mapi_common PRIVATE ICU::uc)

# The dialogs' models: names and paths, the configuration and logon dialogs, autodiscovery.
sorvan_add_test(NAME mapi_common_profile_dialog_model_test
  SOURCES service_paths_test.cpp config_dialog_model_test.cpp autodiscovery_model_test.cpp ui_mapi_prop_test.cpp
  LIBS mapi_common)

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

# The stand-in of the autodiscovery library, which tests copy into an installation folder.
if(SORVAN_BUILD_TESTS)
  add_library(zadHelper32 MODULE ${CMAKE_CURRENT_LIST_DIR}/testing/zad_helper.cpp)
  set_target_properties(zadHelper32 PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden)
endif()

# The dialogs behind the service entry and the store logon, answered by a scripted user, against
# the mailbox test server.
sorvan_add_test(NAME mapi_common_profile_dialogs_test
  SOURCES service_dialogs_test.cpp
  LIBS mapi_common platform_mapi_host platform_mapi_testing platform_ui_testing
  THREAD_SYSTEM
  TIMEOUT 300)
if(TARGET mapi_common_profile_dialogs_test)
  add_dependencies(mapi_common_profile_dialogs_test zadHelper32)
  sorvan_test_build_paths(mapi_common_profile_dialogs_test ZAD_HELPER_PATH $<TARGET_FILE:zadHelper32>)
  sorvan_use_test_peers(mapi_common_profile_dialogs_test)
endif()
