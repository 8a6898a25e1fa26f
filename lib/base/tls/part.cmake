# TLS connections on OpenSSL 3.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handshake_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_pairs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssl_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssl_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_stream.cpp)

# TLS connections against `openssl s_server` on loopback, with a throwaway CA and certificates
# made in a temporary directory per test (a missing openssl fails the tests).
sorvan_add_test(NAME base_tls_test
  SOURCES connection_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)

# Certificates, keys, digests and requests against the openssl tool and python3-cryptography.
sorvan_add_test(NAME base_tls_certificate_test
  SOURCES certificate_test.cpp
  LIBS base
  THREAD_SYSTEM)

# The server side against `openssl s_client` on loopback, per-name contexts and the handshake log.
sorvan_add_test(NAME base_tls_server_test
  SOURCES ssl_server_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)
