# MAPI's side of the providers (library platform_mapi_host): service descriptions, profiles in
# the registry, profile administration, support objects (sent mail, read receipts), the status
# table, notifications, the address book of one-off entries, logons and the spooler. Platform
# libraries only.
add_library(platform_mapi_host
  ${CMAKE_CURRENT_LIST_DIR}/client_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapi_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notification_hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_receipt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sent_mail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_description.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spooler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stored_values.cpp)
target_link_libraries(platform_mapi_host PUBLIC platform_mapi platform_mapi_table platform_mapi_storage platform_win32)

# What a provider library links among its own objects in place of MAPI's memory functions.
add_library(platform_mapi_stub OBJECT ${CMAKE_CURRENT_LIST_DIR}/mapi_stub.cpp)
# The sources whose functions the stub replaces stay objects of their own in their archives
# (never batched, cmake/SorvanUnity.cmake): a provider library then takes none of them, where a
# batch holding one beside functions it needs would define those functions twice.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/mapi_functions.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/client_functions.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/../mapi_allocation.cpp
                            PROPERTIES SORVAN_NO_UNITY ON)

# The test provider library: only its entry points exported.
if(SORVAN_BUILD_TESTS)
  add_library(sorvan_test_provider MODULE
    ${CMAKE_CURRENT_LIST_DIR}/testing/test_provider.cpp
    $<TARGET_OBJECTS:platform_mapi_stub>)
  # Of the host library only what the provider uses is linked in (the snapshot tables), hidden
  # with the rest.
  target_link_libraries(sorvan_test_provider PRIVATE platform_mapi_host platform_mapi_testing ${CMAKE_DL_LIBS})
  target_link_options(sorvan_test_provider PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/testing/test_provider.map)
  set_target_properties(sorvan_test_provider PROPERTIES LINK_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/testing/test_provider.map)
endif()

sorvan_add_test(NAME platform_mapi_host_test ALONE
  SOURCES host_test.cpp mapi_functions_test.cpp sent_mail_test.cpp notification_hub_test.cpp object_copy_test.cpp profile_store_test.cpp service_description_test.cpp
  LIBS platform_mapi_host platform_mapi_testing
  LABELS concurrency
  PREFIX platform_mapi_host.)
if(TARGET platform_mapi_host_test)
  add_dependencies(platform_mapi_host_test sorvan_test_provider)
  set_target_properties(platform_mapi_host_test PROPERTIES ENABLE_EXPORTS ON)
  sorvan_test_build_paths(platform_mapi_host_test SORVAN_TEST_PROVIDER $<TARGET_FILE:sorvan_test_provider>)
endif()
