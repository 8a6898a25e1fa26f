# The store-level synchroniser (store_sync/): the special messages kept equal on both sides.
target_sources(mapi_offline PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/special_messages.cpp)
