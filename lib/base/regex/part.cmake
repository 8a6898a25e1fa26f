# The regular-expression matcher, on PCRE2 (8-bit code units).
target_sources(base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/matcher.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(base PRIVATE PkgConfig::PCRE2)

sorvan_add_test(NAME base_regex_test
  SOURCES matcher_test.cpp
  LIBS base PkgConfig::PCRE2)
