# What the protocol client needs of the provider runtime until the runtime itself is built: the
# profile context and its connection settings, the add-in's services and the message notifier.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/profile_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addin_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_notifier.cpp)

sorvan_add_test(NAME mapi_protocol_runtime_test
  SOURCES profile_context_test.cpp
          addin_services_test.cpp
          profile_registry_test.cpp
  LIBS mapi_protocol platform_mapi_testing
  LABELS concurrency
  THREAD_SYSTEM)
