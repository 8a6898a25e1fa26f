# The object base of the store objects: CGeneric and the frame of every MAPI method, the property
# container, the open-object list, property streams and storages.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/generic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prop_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generic_prop.cpp)

# The method frame (profiler brackets, argument check, lock wait, last error, own codes) and
# GetLastError's explanations.
sorvan_add_test(NAME mapi_common_object_test
  SOURCES generic_test.cpp
  LIBS mapi_common)

# The property container's cores, open objects, and property streams and storages.
sorvan_add_test(NAME mapi_common_generic_prop_test
  SOURCES generic_prop_test.cpp
  LIBS mapi_common
  LABELS concurrency)

# A property save with the stream list, against the scripted server.
sorvan_add_test(NAME mapi_common_prop_streams_save_test
  SOURCES prop_streams_save_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_prop_streams_save_test)

# Deletions that mark the store's open objects dead, against the scripted server.
sorvan_add_test(NAME mapi_common_open_objects_delete_test
  SOURCES open_objects_delete_test.cpp
  LIBS mapi_common
  THREAD_SYSTEM)
sorvan_use_test_peers(mapi_common_open_objects_delete_test)
