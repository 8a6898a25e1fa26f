# The SASL mechanisms of the logon: GSSAPI over the security support provider interface,
# DIGEST-MD5 and CRAM-MD5, the reader of the server's answers and the exchanges' base64 codec.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cram_md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digest_md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gssapi_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5_hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sasl_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sasl_base64.cpp)

# The codec, the answer reader and the challenge-response mechanisms, against the published
# examples and Python's base64, hmac and hashlib (sasl_peer.py).
sorvan_add_test(NAME mapi_protocol_sasl_test
  SOURCES sasl_base64_test.cpp
          sasl_answer_test.cpp
          cram_md5_test.cpp
          digest_md5_test.cpp
          sasl_causes_test.cpp
  LIBS mapi_protocol
  PEERS SORVAN_SASL_PEER sasl_peer.py)

# The GSSAPI client: target names, failures without a realm, and whole exchanges against a
# throwaway MIT realm and MIT's own acceptor (linked directly as the independent peer).
if(SORVAN_BUILD_TESTS)
  sorvan_pkg_config(krb5-gssapi)
endif()
sorvan_add_test(NAME mapi_protocol_gssapi_test
  SOURCES gssapi_client_test.cpp
  LIBS mapi_protocol PkgConfig::krb5-gssapi
  LABELS peers)
sorvan_use_test_peers(mapi_protocol_gssapi_test)
