# vCard: the model and its property table, the writer, the reader (a flex scanner) and the contact
# fields, distribution lists and merging.
target_sources(mail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vcard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcard_dates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcard_fields_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcard_mime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcard_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcard_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcard_unfolder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcard_writer.cpp)
sorvan_flex_scanner(mail ${CMAKE_CURRENT_LIST_DIR}/vcard.l)

sorvan_add_test(NAME mail_vcard_test
  SOURCES vcard_test.cpp vcard_fields_test.cpp vcard_unfolder_test.cpp
  LIBS mail
  THREAD_SYSTEM)

# vCards against Python's vobject (Debian's python3-vobject, through vcard_peer.py); a missing
# peer fails the test.
sorvan_add_test(NAME mail_vcard_peer_test
  SOURCES vcard_peer_test.cpp
  LIBS mail
  THREAD_SYSTEM
  PEERS SORVAN_VCARD_PEER vcard_peer.py)

# Cards as MIME messages read by Python's email with vobject (vcard_mime_peer.py, which uses
# vcard_peer.py) and by GMime, and cards filled from CSV rows.
sorvan_add_test(NAME mail_vcard_mime_test
  SOURCES vcard_mime_test.cpp
  LIBS mail PkgConfig::gmime-3.0
  THREAD_SYSTEM
  # GMime's flags define _LARGEFILE64_SOURCE, which the shared test header was built without.
  NO_PCH
  PEERS SORVAN_VCARD_MIME_PEER vcard_mime_peer.py)
