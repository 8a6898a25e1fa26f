# The fatal-error hook that every generated scanner gets (cmake/SorvanGenerated.cmake); headers
# only.
sorvan_add_test(NAME base_scan_test
  SOURCES scanner_error_test.cpp
  LIBS base)
if(TARGET base_scan_test)
  sorvan_flex_scanner(base_scan_test ${CMAKE_CURRENT_LIST_DIR}/scanner_probe.l)
endif()
