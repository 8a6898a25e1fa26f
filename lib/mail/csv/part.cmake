# CSV address books: a flex scanner and the per-row getters.
target_sources(mail PRIVATE ${CMAKE_CURRENT_LIST_DIR}/csv_contact_lexer.cpp)
sorvan_flex_scanner(mail ${CMAKE_CURRENT_LIST_DIR}/csv_contact.l)

# The lexer's tables, and files written by Python's csv module read back cell for cell
# (csv_peer.py, Debian's interpreter).
sorvan_add_test(NAME mail_csv_contact_test
  SOURCES csv_contact_lexer_test.cpp
  LIBS mail
  THREAD_SYSTEM
  PEERS SORVAN_CSV_PEER csv_peer.py)
