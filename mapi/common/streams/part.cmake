# The IStream adapters: between IStream and the foundation's streams, in-memory and
# temporary-file streams, the cached stream, the memory reader, the encoding writers and the
# whole-stream read of a property.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cached_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoding_writers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/istream_to_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_istream_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/property_stream_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smart_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_to_istream.cpp)

# The adapters against plain memory streams, COM's and the foundation's (random operations),
# Python's base64 and quopri.
sorvan_add_test(NAME mapi_common_streams_test
  SOURCES streams_test.cpp adapters_test.cpp
  LIBS mapi_common
  PEERS SORVAN_STREAMS_PEER streams_peer.py)
