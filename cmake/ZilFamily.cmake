# zil_family(<name> SOURCES <file>.cpp ... [USES <family> ...])
#
# One family of libzil.so, in a folder of its own: its sources become an
# object library (zil_family_<name>) with the library's options, linked into
# libzil.so. The family's folder is a private include folder of the family
# itself and of the families that name it in USES, and of no other: a family
# includes another's private header ("mem_int.h") only by declaring it. USES
# is not transitive; a family that includes a header which includes a third
# family's header names both. A family without SOURCES is header-only.
#
# Every .cpp below src/ must belong to a family (zil_check_families). Each
# host service header (<morv/x.h>) is included by one file of a family at
# most, so that a family's calls to a service go through one place; the
# host's control headers (<morv/*_ctl.h>) are for tests and the demo only.
function(zil_family name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES")
  if(arg_UNPARSED_ARGUMENTS OR arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "zil_family(${name}): expected SOURCES <files> and USES <families>, "
                        "got ${arg_UNPARSED_ARGUMENTS} ${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  set(target zil_family_${name})
  if(arg_SOURCES)
    add_library(${target} OBJECT ${arg_SOURCES})
    zil_library_options(${target})
    target_compile_definitions(${target} PRIVATE ZIL_BUILDING_LIBRARY)
    # The public headers, the generated private ones (version_int.h), its own.
    target_include_directories(${target} PRIVATE
      ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include-private
      ${CMAKE_CURRENT_SOURCE_DIR})
    zil_use_families(${target} ${arg_USES})
    # The host services' headers (an object library links nothing itself).
    target_link_libraries(${target} PRIVATE zil_host)
    target_sources(zil PRIVATE $<TARGET_OBJECTS:${target}>)
    foreach(source IN LISTS arg_SOURCES)
      get_filename_component(path ${source} ABSOLUTE)
      set_property(GLOBAL APPEND PROPERTY ZIL_FAMILY_SOURCES ${path})
    endforeach()
  else()
    add_library(${target} INTERFACE)
  endif()
  set_target_properties(${target} PROPERTIES ZIL_FAMILY_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  zil_check_host_includes(${name})
endfunction()

# zil_check_host_includes(family): the host include rules above, for the
# files in the calling folder.
function(zil_check_host_includes family)
  file(GLOB files ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^#include <morv/")
    get_filename_component(file_name ${file} NAME)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include <morv/([^>]*)>.*" "\\1" header "${line}")
      if(header STREQUAL "host_ctl.h" OR header MATCHES "_ctl\\.h$")
        message(SEND_ERROR "${family}: ${file_name} includes <morv/${header}>, a test control header")
      endif()
      string(MAKE_C_IDENTIFIER "${header}" key)
      if(DEFINED seen_${key} AND NOT seen_${key} STREQUAL file_name)
        message(SEND_ERROR "${family}: <morv/${header}> is included by ${seen_${key}} and ${file_name}; "
                           "route the family's calls to it through one file")
      endif()
      set(seen_${key} ${file_name})
    endforeach()
  endforeach()
endfunction()

# zil_use_families(target family...): let target (a family, or a test or
# benchmark that reads a private layout) include the private headers of the
# named families. A name that is no family is an error (checked once every
# family is known).
function(zil_use_families target)
  get_property(complete GLOBAL PROPERTY ZIL_FAMILIES_COMPLETE)
  foreach(used IN LISTS ARGN)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:zil_family_${used},ZIL_FAMILY_DIR>)
    if(NOT complete)
      set_property(GLOBAL APPEND PROPERTY ZIL_FAMILY_USES "${target}:${used}")
    elseif(NOT TARGET zil_family_${used})
      message(SEND_ERROR "${target} uses ${used}, which is no family")
    endif()
  endforeach()
endfunction()

# zil_check_families(folder): fail the configuration when a .cpp below folder
# is in no family's SOURCES, so a forgotten file is an error, not a hole, or
# when a family uses one that does not exist.
function(zil_check_families folder)
  get_property(uses GLOBAL PROPERTY ZIL_FAMILY_USES)
  foreach(pair IN LISTS uses)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 user)
    list(GET pair 1 used)
    if(NOT TARGET zil_family_${used})
      message(SEND_ERROR "${user} uses ${used}, which is no family")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY ZIL_FAMILIES_COMPLETE TRUE)
  file(GLOB_RECURSE all_sources ${folder}/*.cpp)
  get_property(listed GLOBAL PROPERTY ZIL_FAMILY_SOURCES)
  foreach(source IN LISTS all_sources)
    if(NOT source IN_LIST listed)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      message(SEND_ERROR "${relative} is in no family: list it in its folder's CMakeLists.txt")
    endif()
  endforeach()
endfunction()
