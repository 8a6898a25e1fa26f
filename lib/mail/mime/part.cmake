# MIME part writers and multipart boundaries.
target_sources(mail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mime_parameter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wmime.cpp)

sorvan_add_test(NAME mail_wmime_test
  SOURCES wmime_test.cpp
  LIBS mail
  THREAD_SYSTEM)

# Trees of the part writers read by Python's email package (mime_tree_peer.py) and GMime.
sorvan_add_test(NAME mail_wmime_peer_test
  SOURCES wmime_peer_test.cpp
  LIBS mail PkgConfig::gmime-3.0
  THREAD_SYSTEM
  # GMime's flags define _LARGEFILE64_SOURCE, which the shared test header was built without.
  NO_PCH
  PEERS SORVAN_MIME_TREE_PEER mime_tree_peer.py)
