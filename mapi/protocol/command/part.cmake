# The command buffer: commands of variable length assembled before they are sent.
target_sources(mapi_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/command_buffer.cpp)

sorvan_add_test(NAME mapi_protocol_command_test
  SOURCES command_buffer_test.cpp
  LIBS mapi_protocol)
