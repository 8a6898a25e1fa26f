# The local store: a MAPI message store in one SQLite file (library platform_mapi_localstore, on
# the platform libraries and SQLite only), and the provider library that serves it as the
# message service "MSUPST MS".
find_package(SQLite3 REQUIRED)

add_library(platform_mapi_localstore
  ${CMAKE_CURRENT_LIST_DIR}/prop_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restriction_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_changes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_codec.cpp)
target_link_libraries(platform_mapi_localstore PUBLIC platform_mapi platform_mapi_host SQLite::SQLite3)

sorvan_add_test(NAME platform_mapi_localstore_test
  SOURCES local_store_test.cpp local_store_crash_test.cpp value_codec_test.cpp
  LIBS platform_mapi_localstore SQLite::SQLite3 ICU::uc nlohmann_json::nlohmann_json
  LABELS peers
  TIMEOUT 300
  PREFIX platform_mapi_localstore.)
if(TARGET platform_mapi_localstore_test)
  sorvan_test_peers(platform_mapi_localstore_test SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
endif()

# Without peers, so that the optimised tree runs it: only there does the resident size tell.
sorvan_add_test(NAME platform_mapi_localstore_stream_test
  SOURCES local_store_stream_test.cpp
  LIBS platform_mapi_localstore
  PREFIX platform_mapi_localstore.)

sorvan_add_test(NAME platform_mapi_localstore_changes_test
  SOURCES local_store_changes_test.cpp
  LIBS platform_mapi_localstore platform_mapi_testing SQLite::SQLite3
  PREFIX platform_mapi_localstore.)

sorvan_add_test(NAME platform_mapi_localstore_threads_test
  SOURCES local_store_threads_test.cpp
  LIBS platform_mapi_localstore
  LABELS concurrency
  PREFIX platform_mapi_localstore.)

# The provider library, installed beside sorvan with the service file (only its entry point
# exported; MAPI's memory functions bound from the host).
add_library(sorvan_localstore MODULE
  ${CMAKE_CURRENT_LIST_DIR}/provider/localstore_provider.cpp
  $<TARGET_OBJECTS:platform_mapi_stub>)
target_link_libraries(sorvan_localstore PRIVATE platform_mapi_localstore ${CMAKE_DL_LIBS})
target_link_options(sorvan_localstore PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/provider/localstore_provider.map)
set_target_properties(sorvan_localstore PROPERTIES LINK_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/provider/localstore_provider.map)

sorvan_add_test(NAME platform_mapi_localstore_provider_test ALONE
  SOURCES provider/localstore_provider_test.cpp
  LIBS platform_mapi_host platform_mapi_localstore platform_mapi_testing
  PREFIX platform_mapi_localstore.)
if(TARGET platform_mapi_localstore_provider_test)
  add_dependencies(platform_mapi_localstore_provider_test sorvan_localstore)
  set_target_properties(platform_mapi_localstore_provider_test PROPERTIES ENABLE_EXPORTS ON)
  sorvan_test_build_paths(platform_mapi_localstore_provider_test
    SORVAN_LOCALSTORE_PROVIDER $<TARGET_FILE:sorvan_localstore>)
  sorvan_test_peers(platform_mapi_localstore_provider_test SORVAN_SERVICE_FILE ../../../mapi/dll/mapisvc.inf)
endif()
