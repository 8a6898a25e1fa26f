# Contacts and distribution lists to vCard.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/contact_exporter.cpp)
