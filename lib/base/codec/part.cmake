# CRC-32/16, base64, quoted-printable, MD5 and their streams, further checksums and digests, and
# mailbox names in modified UTF-7.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64_encoder_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_byte.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compressed_rtf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc16.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32_no_case.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoding_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoding_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_rtf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mailbox_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mailbox_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5_digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qp_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qp_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quoted_printable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtf_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtf_tokenizer.cpp)

# The codecs against their peers: zlib's crc32 here, Python's standard library through
# codec_peer.py.
if(SORVAN_BUILD_TESTS)
  find_package(ZLIB REQUIRED)
endif()
sorvan_add_test(NAME base_codec_test
  SOURCES base64_test.cpp crc32_test.cpp md5_test.cpp quoted_printable_test.cpp
  LIBS base ZLIB::ZLIB
  PEERS SORVAN_CODEC_PEER codec_peer.py)

# The codec streams: readers against Python's base64, binascii and quopri through codec_peer.py,
# writers against the buffer encoders, both over scripted sources and outputs.
sorvan_add_test(NAME base_codec_stream_test
  SOURCES base64_encoder_reader_test.cpp base64_reader_test.cpp base64_writer_test.cpp decoding_reader_test.cpp
          encoding_writer_test.cpp qp_reader_test.cpp qp_writer_test.cpp
  LIBS base
  THREAD_SYSTEM
  PEERS SORVAN_CODEC_PEER codec_peer.py)

# CRC-16, the case-insensitive CRC-32, the check byte, the CRC-32 stream and the MD5 digests,
# against published vectors and references in Python (checksum_peer.py, hashlib).
sorvan_add_test(NAME base_checksum_test
  SOURCES check_byte_test.cpp crc16_test.cpp crc32_no_case_test.cpp crc32_stream_test.cpp
          md5_digest_test.cpp
  LIBS base
  THREAD_SYSTEM
  PEERS SORVAN_CHECKSUM_PEER checksum_peer.py)

# Mailbox names against Dovecot's doveadm, driven through mutf7_peer.py (a missing doveadm fails
# the tests).
sorvan_add_test(NAME base_mailbox_name_test
  SOURCES mailbox_name_test.cpp mailbox_path_test.cpp
  LIBS base
  PEERS SORVAN_DOVEADM /usr/bin/doveadm
        SORVAN_MUTF7_PEER mutf7_peer.py)

# Compressed RTF and the RTF text converters: the published format's examples, and our blocks
# read back by libytnef's DecompressRTF, an independent decoder.
if(SORVAN_BUILD_TESTS)
  sorvan_pkg_config(libytnef)
endif()
sorvan_add_test(NAME base_compressed_rtf_test
  SOURCES compressed_rtf_test.cpp html_rtf_test.cpp rtf_tokenizer_test.cpp
  LIBS base PkgConfig::libytnef
  THREAD_SYSTEM)
