# Saved forms: the tar reader and writer, stream concatenation, B-tree arrays saved to streams.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/btree_array_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multi_cat_stream_ro.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tar_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tar_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tar_stream.cpp)

# The tar reader and writer, the stream concatenations under the writer, and the path check the
# reader judges member names with. Archives go through GNU tar, bsdtar (libarchive-tools) and
# Python's tarfile through tar_peer.py; a missing tool fails the tests.
sorvan_add_test(NAME base_archive_test
  SOURCES multi_cat_stream_ro_test.cpp stream_list_test.cpp tar_header_test.cpp tar_reader_test.cpp
          tar_stream_test.cpp
  LIBS base
  PEERS SORVAN_TAR /usr/bin/tar
        SORVAN_BSDTAR /usr/bin/bsdtar
        SORVAN_TAR_PEER tar_peer.py)

# Saving and loading B-tree arrays, against a model of the saved form.
sorvan_add_test(NAME base_btree_array_io_test
  SOURCES btree_array_io_test.cpp
  LIBS base)
