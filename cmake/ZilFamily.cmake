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
# Every .cpp below src/ must belong to a family (zil_check_families).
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
    target_include_directories(${target} PRIVATE
      ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(used IN LISTS arg_USES)
      target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:zil_family_${used},ZIL_FAMILY_DIR>)
      set_property(GLOBAL APPEND PROPERTY ZIL_FAMILY_USES "${name}:${used}")
    endforeach()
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
      message(SEND_ERROR "family ${user} uses ${used}, which is no family")
    endif()
  endforeach()
  file(GLOB_RECURSE all_sources ${folder}/*.cpp)
  get_property(listed GLOBAL PROPERTY ZIL_FAMILY_SOURCES)
  foreach(source IN LISTS all_sources)
    if(NOT source IN_LIST listed)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      message(SEND_ERROR "${relative} is in no family: list it in its folder's CMakeLists.txt")
    endif()
  endforeach()
endfunction()
