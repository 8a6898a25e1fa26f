# printf in the program's dialect, string utilities, formatted texts, UTF-16 to UTF-8, the protocol
# matcher, and the e-mail address check with its user-name and domain-name matchers.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buffer_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/email_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formatted_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/int_array.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_matchers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol_matcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf16_to_utf8.cpp)

# UTF-16 to UTF-8 against Python's codecs through codec/codec_peer.py.
sorvan_add_test(NAME base_text_test
  SOURCES ascii_case_test.cpp format_test.cpp format_string_test.cpp buffer_format_test.cpp formatted_string_test.cpp int_array_test.cpp
          name_matchers_test.cpp owned_string_test.cpp protocol_matcher_test.cpp random_test.cpp string_utils_test.cpp
          text_checks_test.cpp url_encoding_test.cpp utf16_to_utf8_test.cpp
  LIBS base
  PEERS SORVAN_CODEC_PEER ../codec/codec_peer.py)
