# Outlook's binary calendar structures: the GlobalObjectId with its UID mapping, and the bounded
# byte cursors they are read and written with.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/binary_cursors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/global_object_id.cpp)

# Identifiers and UIDs both ways.
sorvan_add_test(NAME mapi_common_calendar_test
  SOURCES global_object_id_test.cpp
  LIBS mapi_common)
