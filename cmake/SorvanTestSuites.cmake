# Run by ctest (through a folder's TEST_INCLUDE_FILES, see sorvan_add_test in SorvanTesting.cmake):
# lists the test suites of one GoogleTest program and writes one ctest test a suite to a file that
# ctest then includes. The list is made again only when the program is newer than the file.
#
# A process a suite, not a test: starting a sanitized test program and its leak check at exit
# cost 0.2 to 0.4 s of processor time, which one process a test paid about 2,900 times in the
# AddressSanitizer tree (a third of the test run's processor time); the suites still run side by
# side.
#
# Input variables (set by the including file):
#   SORVAN_SUITES_PROGRAM      the test program
#   SORVAN_SUITES_OUTPUT       the file to write
#   SORVAN_SUITES_PREFIX       text before every test's name
#   SORVAN_SUITES_DIRECTORY    the tests' working folder
#   SORVAN_SUITES_TIMEOUT      seconds a test of the program may take; a suite gets that per test,
#                              at most SORVAN_SUITES_TIMEOUT_CAP seconds (but never less than one
#                              test's)
#   SORVAN_SUITES_TIMEOUT_CAP
#   SORVAN_SUITES_ENVIRONMENT  the tests' environment (a list)
#   SORVAN_SUITES_LABELS       the tests' labels (a list, may be empty)
#   SORVAN_SUITES_HEAVY        suites (or Suite.Test names, standing for their suite) that keep a
#                              core busy: PROCESSORS SORVAN_SUITES_HEAVY_PROCESSORS
#   SORVAN_SUITES_HEAVY_PROCESSORS
#   SORVAN_SUITES_GROUPS       ON: the light suites share processes (see below)
#   SORVAN_SUITES_COSTS        ctest's record of the tree's test times (CTestCostData.txt)

# The build ID the linker wrote into `program` (a hash of the linked bytes), empty when its ELF
# header has none: the GNU note ("GNU\0", type 3) sits in the program's first pages.
function(sorvan_program_build_id program out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
    return()
  endif()
  file(READ "${program}" head LIMIT 4096 HEX)
  string(REGEX MATCH "04000000([0-9a-f][0-9a-f])00000003000000474e5500" note "${head}")
  if(note STREQUAL "")
    return()
  endif()
  math(EXPR size "0x${CMAKE_MATCH_1}")
  string(FIND "${head}" "${note}" at)
  math(EXPR odd "${at} % 2")
  if(NOT odd EQUAL 0 OR size LESS 8 OR size GREATER 64)
    return()
  endif()
  math(EXPR id_at "${at} + 32")
  math(EXPR id_length "${size} * 2")
  string(SUBSTRING "${head}" ${id_at} ${id_length} id)
  string(LENGTH "${id}" got)
  if(got EQUAL id_length)
    set(${out} "${id}" PARENT_SCOPE)
  endif()
endfunction()

function(sorvan_write_suites)
  set(environment ${SORVAN_SUITES_ENVIRONMENT})
  # A program's listing is kept by its build ID beside the build cache: a fresh clone links the
  # programs of an earlier run on the machine byte for byte (the cache's objects, the same link),
  # and ctest lists the programs one after another before it starts a test, each start of a
  # sanitized program costing a quarter of a processor-second. scripts/test drops listings no run
  # has used for a month.
  set(kept "")
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache_home "$ENV{XDG_CACHE_HOME}")
  elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set(cache_home "$ENV{HOME}/.cache")
  endif()
  if(DEFINED cache_home)
    sorvan_program_build_id("${SORVAN_SUITES_PROGRAM}" build_id)
    if(NOT build_id STREQUAL "")
      set(kept "${cache_home}/sorvan/test-lists/${build_id}.txt")
    endif()
  endif()
  if(NOT kept STREQUAL "" AND EXISTS "${kept}")
    file(READ "${kept}" listing)
    file(TOUCH_NOCREATE "${kept}")
    set(listed 0)
  else()
    # The listing runs the program as its tests do, under the same sanitizer settings, but for
    # the leak check at exit (as dear as the start, and a listing allocates nothing to leak).
    # ctest's own environment is given back afterwards: its later tests inherit it.
    set(keys "")
    foreach(assignment IN LISTS environment)
      string(FIND "${assignment}" "=" equals)
      string(SUBSTRING "${assignment}" 0 ${equals} key)
      math(EXPR value_start "${equals} + 1")
      string(SUBSTRING "${assignment}" ${value_start} -1 value)
      if(key STREQUAL "ASAN_OPTIONS")
        string(APPEND value ":detect_leaks=0")
      endif()
      list(APPEND keys "${key}")
      if(DEFINED ENV{${key}})
        set(before_${key} "$ENV{${key}}")
      endif()
      set(ENV{${key}} "${value}")
    endforeach()
    execute_process(
      COMMAND "${SORVAN_SUITES_PROGRAM}" --gtest_list_tests
      WORKING_DIRECTORY "${SORVAN_SUITES_DIRECTORY}"
      TIMEOUT 120
      OUTPUT_VARIABLE listing
      ERROR_VARIABLE listing_errors
      RESULT_VARIABLE listed)
    foreach(key IN LISTS keys)
      if(DEFINED before_${key})
        set(ENV{${key}} "${before_${key}}")
      else()
        unset(ENV{${key}})
      endif()
    endforeach()
    if(listed EQUAL 0 AND NOT kept STREQUAL "")
      # Written under a name of its own, then renamed: ctest runs of other clones may read it.
      string(RANDOM LENGTH 12 token)
      get_filename_component(kept_dir "${kept}" DIRECTORY)
      file(MAKE_DIRECTORY "${kept_dir}")
      file(WRITE "${kept}.${token}" "${listing}")
      file(RENAME "${kept}.${token}" "${kept}" RESULT renamed)
      if(NOT renamed EQUAL 0)
        file(REMOVE "${kept}.${token}")
      endif()
    endif()
  endif()

  set(script "")
  if(NOT listed EQUAL 0)
    # A program that cannot list its tests is one failing test, which shows why; it keeps the
    # program's labels, so that a run of a label's tests (ctest -L) meets it too.
    set(labels "")
    if(NOT "${SORVAN_SUITES_LABELS}" STREQUAL "")
      set(labels " LABELS [==[${SORVAN_SUITES_LABELS}]==]")
    endif()
    string(APPEND script
      "add_test([==[${SORVAN_SUITES_PREFIX}${SORVAN_SUITES_PROGRAM}]==] [==[${SORVAN_SUITES_PROGRAM}]==] --gtest_list_tests)\n"
      "set_tests_properties([==[${SORVAN_SUITES_PREFIX}${SORVAN_SUITES_PROGRAM}]==] PROPERTIES"
      " WORKING_DIRECTORY [==[${SORVAN_SUITES_DIRECTORY}]==] ENVIRONMENT [==[${environment}]==]${labels})\n")
    file(WRITE "${SORVAN_SUITES_OUTPUT}" "${script}")
    return()
  endif()

  # "Suite." lines (a typed suite adds "  # TypeParam = ..."), then "  Test" lines of that suite.
  set(suites "")
  set(current "")
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(current "${CMAKE_MATCH_1}")
      list(APPEND suites "${current}")
      set(count_${current} 0)
    elseif(line MATCHES "^  [^ ]" AND NOT current STREQUAL "")
      math(EXPR count_${current} "${count_${current}} + 1")
    endif()
  endforeach()

  # Heavy suites: a Suite.Test name stands for its suite. They start in the order listed (the
  # longest first): each gets a COST one above the next's.
  set(heavy "")
  list(LENGTH SORVAN_SUITES_HEAVY heavy_left)
  foreach(name IN LISTS SORVAN_SUITES_HEAVY)
    string(REGEX REPLACE "\\.[^./]*(/.*)?$" "" suite "${name}")
    list(APPEND heavy "${suite}")
    math(EXPR heavy_cost_${suite} "10000 + ${heavy_left}")
    math(EXPR heavy_left "${heavy_left} - 1")
  endforeach()

  # Light suites in groups: a sanitized test program's start and its leak check at exit cost
  # about a quarter of a processor-second, more than most suites' own tests. With
  # SORVAN_SUITES_GROUPS, the suites that took under 4 s in the tree's last run (ctest keeps every
  # test's time, also of tests gone since) run one process a group of up to 20 s, named
  # "<program>.light<N>" (the suites' names are in its filter); heavy suites and suites of no
  # known time keep a process each. A group of one is its suite.
  set(light_millis 4000)
  set(group_millis_cap 20000)
  if(SORVAN_SUITES_GROUPS AND EXISTS "${SORVAN_SUITES_COSTS}")
    file(STRINGS "${SORVAN_SUITES_COSTS}" cost_lines REGEX "^[^ ]+ [0-9]+ [0-9.eE+-]+$")
    foreach(line IN LISTS cost_lines)
      string(REGEX REPLACE "^([^ ]+) .*$" "\\1" cost_name "${line}")
      string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" cost_value "${line}")
      # Seconds to thousandths: math() knows whole numbers only.
      if(cost_value MATCHES "^([0-9]+)(\\.([0-9]*))?$")
        set(whole "${CMAKE_MATCH_1}")
        string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 thousandths)
        string(REGEX REPLACE "^0+([0-9])" "\\1" thousandths "${thousandths}")
        math(EXPR millis "${whole} * 1000 + ${thousandths}")
        set("millis_${cost_name}" ${millis})
      endif()
    endforeach()
    set(group 0)
    set(group_millis 0)
    foreach(suite IN LISTS suites)
      list(FIND heavy "${suite}" heavy_at)
      set(millis "${millis_${SORVAN_SUITES_PREFIX}${suite}}")
      if(NOT heavy_at EQUAL -1 OR millis STREQUAL "" OR NOT millis LESS light_millis)
        continue()
      endif()
      math(EXPR sum "${group_millis} + ${millis}")
      if(group EQUAL 0 OR sum GREATER group_millis_cap)
        math(EXPR group "${group} + 1")
        set(members_${group} "")
        set(group_millis 0)
      endif()
      math(EXPR group_millis "${group_millis} + ${millis}")
      list(APPEND members_${group} "${suite}")
      set(group_of_${suite} ${group})
    endforeach()
  endif()

  get_filename_component(program_name "${SORVAN_SUITES_PROGRAM}" NAME)
  foreach(suite IN LISTS suites)
    set(name "${SORVAN_SUITES_PREFIX}${suite}")
    set(filter "${suite}.*")
    set(count ${count_${suite}})
    if(DEFINED group_of_${suite})
      set(group ${group_of_${suite}})
      list(LENGTH members_${group} size)
      list(GET members_${group} 0 first)
      if(NOT size EQUAL 1 AND NOT first STREQUAL suite)
        continue()  # written with the group's first suite
      endif()
      if(NOT size EQUAL 1)
        set(name "${SORVAN_SUITES_PREFIX}${program_name}.light${group}")
        set(filter "")
        set(count 0)
        foreach(member IN LISTS members_${group})
          string(APPEND filter ":${member}.*")
          math(EXPR count "${count} + ${count_${member}}")
        endforeach()
        string(SUBSTRING "${filter}" 1 -1 filter)
      endif()
    endif()
    math(EXPR timeout "${SORVAN_SUITES_TIMEOUT} * ${count}")
    if(timeout GREATER SORVAN_SUITES_TIMEOUT_CAP)
      set(timeout ${SORVAN_SUITES_TIMEOUT_CAP})
    endif()
    if(timeout LESS SORVAN_SUITES_TIMEOUT)
      set(timeout ${SORVAN_SUITES_TIMEOUT})
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${SORVAN_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${SORVAN_SUITES_DIRECTORY}]==]"
      " TIMEOUT ${timeout} ENVIRONMENT [==[${environment}]==]")
    if(NOT "${SORVAN_SUITES_LABELS}" STREQUAL "")
      string(APPEND script " LABELS [==[${SORVAN_SUITES_LABELS}]==]")
    endif()
    # (no IN_LIST: ctest reads this file under the oldest policies)
    list(FIND heavy "${suite}" heavy_at)
    if(NOT heavy_at EQUAL -1)
      # COST: started before every other test, whatever ctest's times say (started last, a long
      # heavy suite would run on alone after everything else), in the order of the HEAVY list
      # (ctest breaks a tie of costs by the tests' numbers, which put the longest suite last).
      string(APPEND script " PROCESSORS ${SORVAN_SUITES_HEAVY_PROCESSORS} COST ${heavy_cost_${suite}}")
      list(REMOVE_ITEM heavy "${suite}")
    endif()
    string(APPEND script ")\n")
  endforeach()
  # A heavy name that names no suite any more is a mistake to mend, not to carry on silently.
  foreach(suite IN LISTS heavy)
    string(APPEND script
      "add_test([==[${SORVAN_SUITES_PREFIX}${suite}.HEAVY-name-names-no-suite]==] /bin/false)\n")
  endforeach()
  file(WRITE "${SORVAN_SUITES_OUTPUT}" "${script}")
endfunction()

sorvan_write_suites()
