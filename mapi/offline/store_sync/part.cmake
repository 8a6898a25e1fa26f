# The store-level synchronisation: the job's server folder list and the pairing of new folders
# (store_sync/).
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/remote_folder_list.cpp)
