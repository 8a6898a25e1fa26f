# The property copying between the two stores (transform/): the standard tag lists, SyncProps,
# the entry-ID and named-property transformers, and the local store's restrictions.
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sync_tag_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_transformers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_restrictions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_criteria.cpp)

# SyncProps between two real local store files and between two in-memory stores (each store with
# its own named identifiers), through the fault decorators for the failure table; the transformers on a profile context over a local
# store and an in-memory server store; the local store's restrictions.
sorvan_add_test(NAME mapi_offline_transform_test
  SOURCES sync_props_test.cpp offline_transformers_test.cpp offline_restrictions_test.cpp
          folder_criteria_test.cpp
  LIBS mapi_offline platform_mapi_host platform_mapi_testing platform_mapi_localstore
  THREAD_SYSTEM)
