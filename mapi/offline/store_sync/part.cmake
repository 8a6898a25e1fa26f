# The store-level synchronisation (store_sync/): the store's sync object, the pairing of the
# special folders, the special messages kept equal on both sides, the job's server folder list
# with the pairing of new folders, and the job's parts of a profile that synchronises for real.
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/special_folder_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msg_store_sync_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/special_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_folder_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_sync_parts.cpp)
