# The convertor of MAPI messages into Internet messages.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/body_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_convertor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapi_to_mime_file.cpp)

# Messages built in memory, converted and read back by Python's email package (calendar parts
# also by python3-icalendar and libical, Debian's libical-dev); what fails a conversion.
sorvan_add_test(NAME mapi_common_convertor_test
  SOURCES mail_convertor_test.cpp
  LIBS mapi_common platform_mapi_testing PkgConfig::libical
  PEERS SORVAN_CONVERTOR_PEER convertor_peer.py)

# Items from the generator (tests/corpus/mapi_items.py), converted and read by Python's email
# package and by GMime (libgmime-3.0-dev); SORVAN_CONVERTOR_ITEMS=N converts N items (40 in CI).
if(SORVAN_BUILD_TESTS)
  sorvan_pkg_config(gmime-3.0)
endif()
sorvan_add_test(NAME mapi_common_convertor_items_test
  SOURCES mail_convertor_items_test.cpp
  LIBS mapi_common platform_mapi_testing PkgConfig::gmime-3.0
  # GMime's flags define _LARGEFILE64_SOURCE, which the shared test header was built without.
  NO_PCH
  PEERS SORVAN_CONVERTOR_PEER convertor_peer.py
        SORVAN_MAPI_ITEMS ${PROJECT_SOURCE_DIR}/tests/corpus/mapi_items.py
        SORVAN_OLE_PEER ${PROJECT_SOURCE_DIR}/platform/mapi/storage/ole_peer.py)

# Four convertors at once on their own threads, sharing MLang and an address book.
sorvan_add_test(NAME mapi_common_convertor_threads_test
  SOURCES mail_convertor_threads_test.cpp
  LIBS mapi_common platform_mapi_testing
  LABELS concurrency)
