# Outlook's binary calendar structures: the recurrence blob, the GlobalObjectId with its UID
# mapping, and the bounded byte cursors they are read and written with.
target_sources(mapi_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/back_end_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binary_cursors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_attendees.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_event_export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_event_import.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_import.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_mapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_recurrence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_task_import.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_zone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outlook_calendar_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/global_object_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recurrence_pattern.cpp)

# Identifiers and UIDs both ways; recurrence blobs against an independent Python writer of the
# published layout (recurrence_pattern_peer.py).
sorvan_add_test(NAME mapi_common_calendar_test
  SOURCES global_object_id_test.cpp recurrence_pattern_test.cpp
  LIBS mapi_common
  PEERS SORVAN_PATTERN_PEER recurrence_pattern_peer.py)

# libical (Debian's libical-dev) reads what the mapper writes: zones and recurrences.
if(SORVAN_BUILD_TESTS AND NOT SORVAN_TEST_LABEL)
  sorvan_pkg_config(libical)
endif()

# The calendar mapper: export and import tables over the in-memory store, zones against the
# platform's conversions, and the process's TZ shown to play no part; recurrences both ways, their
# rules against python3-dateutil and exported series against
# python3-recurring-ical-events (recurrence_rule_peer.py) and libical.
sorvan_add_test(NAME mapi_common_calendar_mapper_test
  SOURCES calendar_mapper_test.cpp calendar_import_test.cpp calendar_recurrence_test.cpp
    calendar_event_import_test.cpp calendar_round_trip_test.cpp
  LIBS mapi_common platform_mapi_testing PkgConfig::libical
  PEERS SORVAN_RECURRENCE_RULE_PEER recurrence_rule_peer.py SORVAN_IMPORT_PEER import_peer.py
        SORVAN_MAPI_ITEMS ${PROJECT_SOURCE_DIR}/tests/corpus/mapi_items.py)

# The zones against libical (Debian's libical-dev), Python's zoneinfo and python3-icalendar
# (zone_peer.py, Debian's interpreter).
sorvan_add_test(NAME mapi_common_calendar_zone_peer_test
  SOURCES calendar_zone_peer_test.cpp
  LIBS mapi_common platform_mapi_testing PkgConfig::libical
  PEERS SORVAN_ZONE_PEER zone_peer.py)

# Organizer and attendees both ways over the in-memory store and a real table data object; the
# profile's account and aliases need the thread system.
sorvan_add_test(NAME mapi_common_calendar_attendees_test
  SOURCES calendar_attendees_test.cpp
  LIBS mapi_common platform_mapi_testing
  THREAD_SYSTEM)

# Exported organizers and attendees (attendee_peer.py), and exported events and tasks by table and
# as whole items (event_peer.py), read by libical and python3-icalendar; the corpus generator's
# calendar items (tests/corpus/mapi_items.py) read alike and expanded by libical, dateutil and
# python3-recurring-ical-events.
sorvan_add_test(NAME mapi_common_calendar_attendee_peer_test
  SOURCES calendar_attendees_peer_test.cpp calendar_event_export_test.cpp
  LIBS mapi_common platform_mapi_testing PkgConfig::libical
  PEERS SORVAN_ATTENDEE_PEER attendee_peer.py SORVAN_EVENT_PEER event_peer.py
        SORVAN_MAPI_ITEMS ${PROJECT_SOURCE_DIR}/tests/corpus/mapi_items.py)
