# The regular-expression matcher, on PCRE2 (8-bit code units).
target_sources(base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/matcher.cpp)
sorvan_pkg_config(libpcre2-8)
target_link_libraries(base PRIVATE PkgConfig::libpcre2-8)

sorvan_add_test(NAME base_regex_test
  SOURCES matcher_test.cpp
  LIBS base PkgConfig::libpcre2-8)
