# The message service's configuration: the dialogs' record and runners, the given values, the
# display name, the configuration UI's mutex.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service_entry.cpp)

sorvan_add_test(NAME mapi_common_profile_test
  SOURCES service_entry_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
