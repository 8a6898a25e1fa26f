# MAPI's compressed RTF functions (WrapCompressedRTFStream, RTFSync) over the foundation's codec.
add_library(platform_mapi_rtf
  ${CMAKE_CURRENT_LIST_DIR}/compressed_rtf_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtf_html.cpp)
target_link_libraries(platform_mapi_rtf PUBLIC platform_mapi base)

# Blocks we write read back by libytnef's decoder, the format's published example read, damaged
# blocks refused; both directions of RTFSync on an in-memory message.
if(SORVAN_BUILD_TESTS)
  sorvan_pkg_config(libytnef)
endif()
sorvan_add_test(NAME platform_mapi_rtf_test
  SOURCES compressed_rtf_stream_test.cpp rtf_html_test.cpp
  LIBS platform_mapi_rtf platform_mapi_testing PkgConfig::libytnef
  PEERS SORVAN_NODE /usr/bin/node
        SORVAN_RTF_PEER ${PROJECT_SOURCE_DIR}/tests/peers/rtf/rtf_peer.js
        SORVAN_UNRTF /usr/bin/unrtf)
