# The table data of the server store's tables.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/table_data.cpp)

# Rows stored in the table's character set; the wrapper passes everything else through.
sorvan_add_test(NAME mapi_common_table_data_test
  SOURCES table_data_test.cpp
  LIBS mapi_common)
