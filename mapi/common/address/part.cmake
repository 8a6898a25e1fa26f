# What the store, the wrappers and the converter ask of the address book: the address of an entry,
# and the sender of a message made in another user's folder (shared_sender.h).
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ab_entry_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_sender.cpp)

# Over the harness's address book of one-off entries and a book that refuses.
sorvan_add_test(NAME mapi_common_address_test
  SOURCES ab_entry_address_test.cpp
  LIBS mapi_common platform_mapi_host platform_mapi_testing)
