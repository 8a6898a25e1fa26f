# File streams, directory listings, the dynamic library loader, memory status, storage item names,
# template files, and the guarded close of handles, sockets and descriptors.
target_sources(base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/directory_lister.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guarded_close.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unsafe_path.cpp)

# File streams, directory listings and template files in a temporary directory per test; memory
# figures against sysinfo; the library loader against three small test libraries built here.
sorvan_add_test(NAME base_file_test
  SOURCES directory_lister_test.cpp file_stream_test.cpp library_loader_test.cpp
          memory_status_test.cpp storage_name_test.cpp template_file_test.cpp unsafe_path_test.cpp
  LIBS base)
if(TARGET base_file_test)
  foreach(probe sorvan_probe sorvan_probe_refusing sorvan_probe_plain)
    add_library(${probe} MODULE ${CMAKE_CURRENT_LIST_DIR}/library_loader_probe.cpp)
    add_dependencies(base_file_test ${probe})
  endforeach()
  target_compile_definitions(sorvan_probe PRIVATE PROBE_INIT_RESULT=0 PROBE_FINI_RESULT=7)
  target_compile_definitions(sorvan_probe_refusing PRIVATE PROBE_INIT_RESULT=1 PROBE_FINI_RESULT=0)
  sorvan_test_build_paths(base_file_test SORVAN_PROBE_DIRECTORY $<TARGET_FILE_DIR:sorvan_probe>)
endif()

sorvan_add_test(NAME base_guarded_close_test
  SOURCES guarded_close_test.cpp
  LIBS base
  LABELS concurrency
  THREAD_SYSTEM)

# Without the thread system: no lock.
sorvan_add_test(NAME base_guarded_close_unlocked_test
  SOURCES guarded_close_unlocked_test.cpp
  LIBS base)
