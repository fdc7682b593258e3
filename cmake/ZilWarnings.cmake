# zil_set_warnings(target): the project's warning set, errors under ZIL_WERROR.
function(zil_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
  if(ZIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zil_library_options(target): what every target inside the library and the
# host stand-in shares: hidden symbols, no exceptions, no RTTI.
function(zil_library_options target)
  zil_set_warnings(${target})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()
