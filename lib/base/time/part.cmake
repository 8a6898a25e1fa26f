# Clocks, calendar arithmetic, dates and times and their matcher.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/calendar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/date_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/date_time_matcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/date_time_pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time_of_day.cpp)

sorvan_add_test(NAME base_time_test
  SOURCES clock_test.cpp
  LIBS base)

# Dates against Python's email.utils through date_peer.py.
sorvan_add_test(NAME base_date_time_test
  SOURCES calendar_test.cpp date_test.cpp date_time_matcher_test.cpp date_time_pattern_test.cpp
          date_time_test.cpp time_of_day_test.cpp
  LIBS base
  PEERS SORVAN_DATE_PEER date_peer.py)
