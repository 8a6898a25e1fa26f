# Addresses: the model and its formatting, and the webmail, RFC 2822 and sendmail syntaxes.
target_sources(mail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addr_2822_flexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addr_webmail_flexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_address_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser_string_pool.cpp)
sorvan_flex_scanner(mail ${CMAKE_CURRENT_LIST_DIR}/addr_webmail.l)
sorvan_bison_parser(mail ${CMAKE_CURRENT_LIST_DIR}/addr_webmail.y)
sorvan_flex_scanner(mail ${CMAKE_CURRENT_LIST_DIR}/addr_2822.l)
sorvan_bison_parser(mail ${CMAKE_CURRENT_LIST_DIR}/addr_2822.y)

sorvan_add_test(NAME mail_address_test
  SOURCES named_address_test.cpp addr_webmail_test.cpp addr_2822_test.cpp
  LIBS mail
  THREAD_SYSTEM)

# Addresses against Python's email.headerregistry (address_peer.py) and GMime's address parser;
# a missing peer fails the tests.
sorvan_add_test(NAME mail_address_peer_test
  SOURCES address_peer_test.cpp
  LIBS mail PkgConfig::gmime-3.0
  THREAD_SYSTEM
  # GMime's flags define _LARGEFILE64_SOURCE, which the shared test header was built without.
  NO_PCH
  PEERS SORVAN_ADDRESS_PEER address_peer.py)
