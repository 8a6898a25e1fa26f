# IStorage over compound files (the Compound File Binary format), read and written by libgsf.
sorvan_pkg_config(libgsf-1)
add_library(platform_mapi_storage
  ${CMAKE_CURRENT_LIST_DIR}/compound_file.cpp)
target_link_libraries(platform_mapi_storage PUBLIC platform_mapi PRIVATE PkgConfig::libgsf-1)

# Files made by libgsf's own tool and by the tests' own writer opened, changed and committed;
# what we write read back by olefile; damaged files (cycles, chains past the end, absurd sizes)
# refused.
sorvan_add_test(NAME platform_mapi_storage_test
  SOURCES compound_file_test.cpp
  LIBS platform_mapi_storage
  PEERS SORVAN_OLE_PEER ${CMAKE_CURRENT_LIST_DIR}/ole_peer.py
        SORVAN_OLE_WRITER ${CMAKE_CURRENT_LIST_DIR}/ole_writer.py)
