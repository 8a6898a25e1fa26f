# What the protocol client needs of the provider runtime until the runtime itself is built: the
# profile context and its connection settings, the per-thread profiler, the names of result codes.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mapi_profiler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/language_strings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addin_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_notifier.cpp)

sorvan_add_test(NAME mapi_protocol_runtime_test
  SOURCES error_names_test.cpp
          mapi_profiler_test.cpp
          profile_context_test.cpp
          process_values_test.cpp
          language_strings_test.cpp
          addin_services_test.cpp
  LIBS mapi_protocol
  LABELS concurrency
  THREAD_SYSTEM)
