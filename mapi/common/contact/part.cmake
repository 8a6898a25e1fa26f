# Contacts and distribution lists to vCard.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/contact_exporter.cpp)

# Contacts and lists read back by Python's vobject; the member readers on elements of every length.
sorvan_add_test(NAME mapi_common_contact_test
  SOURCES contact_exporter_test.cpp
  LIBS mapi_common platform_mapi_testing
  PEERS SORVAN_VCARD_PEER ${PROJECT_SOURCE_DIR}/lib/mail/vcard/vcard_peer.py)
