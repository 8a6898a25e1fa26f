# The local store: a MAPI message store in one SQLite file (library platform_mapi_localstore, on
# the platform libraries and SQLite only), and the provider library that serves it as the
# message service "MSUPST MS".
find_package(SQLite3 REQUIRED)

add_library(platform_mapi_localstore
  ${CMAKE_CURRENT_LIST_DIR}/prop_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_codec.cpp)
target_link_libraries(platform_mapi_localstore PUBLIC platform_mapi platform_mapi_host SQLite::SQLite3)

sorvan_add_test(NAME platform_mapi_localstore_test
  SOURCES local_store_test.cpp value_codec_test.cpp
  LIBS platform_mapi_localstore SQLite::SQLite3 nlohmann_json::nlohmann_json
  LABELS peers concurrency
  TIMEOUT 300)
if(TARGET platform_mapi_localstore_test)
  sorvan_test_peers(platform_mapi_localstore_test SORVAN_LOCALSTORE_PEER ../../../tests/peers/localstore.py)
endif()
