# HTML to text: a flex scanner read as a stream.
target_sources(mail PRIVATE ${CMAKE_CURRENT_LIST_DIR}/html2text_stream.cpp)
sorvan_flex_scanner(mail ${CMAKE_CURRENT_LIST_DIR}/html2text.l)

sorvan_add_test(NAME mail_html2text_test
  SOURCES html2text_test.cpp
  LIBS mail
  THREAD_SYSTEM)

# HTML to text against a reference on Python's html.parser (html_peer.py).
sorvan_add_test(NAME mail_html2text_peer_test
  SOURCES html2text_peer_test.cpp
  LIBS mail
  THREAD_SYSTEM
  PEERS SORVAN_HTML_PEER html_peer.py)
