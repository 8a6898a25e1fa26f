# Socket addresses and their text, keys and ranges, host names, sockets and listening sockets.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/host_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inet_addr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inet_addr_range.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inet_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inet_socket_addr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listening_socket.cpp)

# Sockets and listening sockets on loopback (127.0.0.1 and [::1]) only; every wait is bounded.
sorvan_add_test(NAME base_net_socket_test
  SOURCES inet_socket_test.cpp listening_socket_test.cpp
  LIBS base
  LABELS concurrency)

# Address texts against Python's ipaddress module through address_peer.py; keys, ranges and
# classes against their tables; the host-name helpers.
sorvan_add_test(NAME base_net_address_test
  SOURCES inet_addr_test.cpp host_names_test.cpp
  LIBS base
  PEERS SORVAN_ADDRESS_PEER address_peer.py)
