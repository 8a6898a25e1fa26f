# The system libraries found through pkg-config, one imported target a module for the whole tree.
#
#   sorvan_pkg_config(<module>...)
#
# makes PkgConfig::<module> (PkgConfig::libical, PkgConfig::gmime-3.0, ...) the first time any
# folder asks for <module>, visible in every folder; a later call for the same module leaves the
# target as it is. A module pkg-config does not know stops the configure.
#
# The target carries what pkg_check_modules(... IMPORTED_TARGET) would give it, so compile and
# link commands are the same: the include folders of -I and -isystem (the -I ones first), the
# other compile flags, each -l as the library find_library finds (in the -L folders given before
# it first) or as the bare name, and the other link flags. That takes pkg-config twice a module
# (--cflags, --libs). pkg_check_modules ran it nineteen times a call (each flag kind alone,
# then again with --static, the version and three variables nobody read), and every folder asked
# under a prefix of its own: 270 runs for seven modules, 21 of the 74 s the sanitizer tree's
# configure took on a loaded machine.
find_package(PkgConfig REQUIRED)

function(sorvan_pkg_config)
  foreach(module IN LISTS ARGN)
    if(NOT TARGET PkgConfig::${module})
      _sorvan_pkg_config_target(${module})
    endif()
  endforeach()
endfunction()

# One query of <module>'s flags (--cflags or --libs), split as a shell splits them (pkg-config
# escapes a space inside a flag with a backslash).
function(_sorvan_pkg_config_query module kind out)
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} ${PKG_CONFIG_ARGN} --print-errors --short-errors ${kind} ${module}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE errors ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "pkg-config cannot give the flags of module '${module}': ${errors}\n"
                        "scripts/install-packages installs the packages the build needs.")
  endif()
  string(REGEX REPLACE "[\r\n]" " " flags "${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

function(_sorvan_pkg_config_target module)
  # Modules installed under the prefixes CMake searches, as pkg_check_modules finds them.
  set(search_path "")
  foreach(prefix IN LISTS CMAKE_PREFIX_PATH ENV{CMAKE_PREFIX_PATH})
    foreach(folder IN ITEMS lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig lib/pkgconfig share/pkgconfig)
      if(IS_DIRECTORY "${prefix}/${folder}")
        list(APPEND search_path "${prefix}/${folder}")
      endif()
    endforeach()
  endforeach()
  set(old_path "$ENV{PKG_CONFIG_PATH}")
  if(search_path)
    if(NOT old_path STREQUAL "")
      string(REPLACE ":" ";" old_list "${old_path}")
      list(PREPEND search_path ${old_list})
    endif()
    list(REMOVE_DUPLICATES search_path)
    string(REPLACE ";" ":" joined "${search_path}")
    set(ENV{PKG_CONFIG_PATH} "${joined}")
  endif()
  # The -L of the system's own folders too: find_library looks in them first.
  set(old_allow "$ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS}")
  set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)
  _sorvan_pkg_config_query(${module} --cflags cflags)
  _sorvan_pkg_config_query(${module} --libs libs)
  set(ENV{PKG_CONFIG_PATH} "${old_path}")
  set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} "${old_allow}")

  set(include_dirs "")
  set(system_dirs "")
  set(compile_options "")
  set(next "")
  foreach(flag IN LISTS cflags)
    if(next STREQUAL "include")
      list(APPEND include_dirs "${flag}")
      set(next "")
    elseif(next STREQUAL "system")
      list(APPEND system_dirs "${flag}")
      set(next "")
    elseif(flag STREQUAL "-I")
      set(next "include")
    elseif(flag STREQUAL "-isystem")
      set(next "system")
    elseif(flag MATCHES "^-I(.+)")
      list(APPEND include_dirs "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-isystem(.+)")
      list(APPEND system_dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND compile_options "${flag}")
    endif()
  endforeach()
  list(APPEND include_dirs ${system_dirs})

  set(link_libraries "")
  set(link_options "")
  set(lib_dirs "")
  foreach(flag IN LISTS libs)
    if(flag MATCHES "^-L(.*)")
      list(APPEND lib_dirs "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-l(.*)")
      set(name "${CMAKE_MATCH_1}")
      set(found SORVAN_PKG_CONFIG_LIB_${module}_${name})
      if(lib_dirs)
        find_library(${found} NAMES ${name} HINTS ${lib_dirs} NO_DEFAULT_PATH)
      endif()
      find_library(${found} NAMES ${name})
      mark_as_advanced(${found})
      if(${found})
        list(APPEND link_libraries "${${found}}")
      else()
        list(APPEND link_libraries "${name}")
      endif()
    else()
      list(APPEND link_options "${flag}")
    endif()
  endforeach()

  add_library(PkgConfig::${module} INTERFACE IMPORTED GLOBAL)
  foreach(property IN ITEMS include_dirs:INCLUDE_DIRECTORIES link_libraries:LINK_LIBRARIES
                            link_options:LINK_OPTIONS compile_options:COMPILE_OPTIONS)
    string(REPLACE ":" ";" pair "${property}")
    list(GET pair 0 values)
    list(GET pair 1 name)
    if(${values})
      set_property(TARGET PkgConfig::${module} PROPERTY INTERFACE_${name} "${${values}}")
    endif()
  endforeach()
  message(STATUS "Found pkg-config module ${module}")
endfunction()
