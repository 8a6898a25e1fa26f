# Stream and its family, the buffered readers and writers, and the tokenizers.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bladder_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bladder_stream_sector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffered_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffered_reader_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffered_tokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffered_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffered_writer_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cat_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunker_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/composable_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delimiter_rule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/empty_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_in_memory_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folded_line_tokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lazy_open_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_tokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_cursor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/null_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_only_memory_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_print.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer.cpp)

sorvan_add_test(NAME base_stream_test
  SOURCES buffered_reader_impl_test.cpp buffered_writer_impl_test.cpp empty_stream_test.cpp
          memory_stream_test.cpp null_stream_test.cpp read_only_memory_stream_test.cpp
          stream_print_test.cpp stream_test.cpp string_stream_test.cpp
  LIBS base
  THREAD_SYSTEM)

# The window, concatenation and in-memory file streams; the last takes its sectors from the
# sector pool, whose per-thread caches need the thread system.
sorvan_add_test(NAME base_stream_compose_test
  SOURCES bladder_stream_sector_test.cpp cat_stream_test.cpp chunker_stream_test.cpp
          file_in_memory_stream_test.cpp
  LIBS base
  THREAD_SYSTEM)

# The tokenizers against a reference splitter, and header unfolding against Python's email package
# through folded_line_peer.py.
sorvan_add_test(NAME base_tokenizer_test
  SOURCES delimiter_rule_test.cpp line_tokenizer_test.cpp folded_line_tokenizer_test.cpp
  LIBS base
  THREAD_SYSTEM
  PEERS SORVAN_FOLDED_LINE_PEER folded_line_peer.py)

# The filter, counting and converting streams, the lazily opened stream, and the bladder pipes
# with the base64 encoding reader, against reference models over random read and write sizes.
sorvan_add_test(NAME base_stream_filter_test
  SOURCES bladder_stream_test.cpp filter_stream_test.cpp lazy_open_stream_test.cpp
  LIBS base
  THREAD_SYSTEM)
