# Test support only (headers), and the test main of the tests that need the thread system, built
# once (sorvan_add_test ... THREAD_SYSTEM).
sorvan_add_thread_system_main(thread_system_main.cpp)

# The launchers of the test peers (the scripted server and Dovecot) against a socket and a TLS
# connection, the scripted server's script builder and the Python peers' host; Dovecot tests
# skip outside CI where it cannot run, and fail under CI.
sorvan_add_test(NAME base_test_peers_test
  SOURCES peers_test.cpp python_peer_test.cpp server_script_test.cpp
  LIBS base
  LABELS peers
  THREAD_SYSTEM)
sorvan_use_test_peers(base_test_peers_test)
sorvan_test_peers(base_test_peers_test SORVAN_HOST_TEST_PEER python_peer_test_peer.py)
