# The pure pieces of a submission: the addresses as the submit command carries them, the command
# built within its limit, the refusal read for the user, the recipient rows and their duplicates,
# the form a submission takes.
target_sources(mapi_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/submit_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/submit_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/submit_refusal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/submit_recipients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/submit_form.cpp)

sorvan_add_test(NAME mapi_transport_submit_test
  SOURCES submit_address_test.cpp
          submit_command_test.cpp
          submit_refusal_test.cpp
          submit_recipients_test.cpp
          submit_form_test.cpp
  LIBS mapi_transport platform_ui)

# The command's bytes as the scripted test server reads them, in both forms.
sorvan_add_test(NAME mapi_transport_submit_server_test
  SOURCES submit_command_server_test.cpp
  LIBS mapi_transport
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_transport_submit_server_test)

# The command against the stateful mailbox test server: parsed, accepted, delivered or refused.
sorvan_add_test(NAME mapi_transport_submit_mailbox_test
  SOURCES submit_command_mailbox_test.cpp
  LIBS mapi_transport
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_transport_submit_mailbox_test)
