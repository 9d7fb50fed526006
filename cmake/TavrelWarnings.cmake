# tavrel_warnings(target): the project's warning set, treated as errors.
function(tavrel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wformat-security
    -Wnull-dereference -Wdouble-promotion -Wcast-qual -Wundef)
endfunction()

# tavrel_export_map(target map): an adapter library that exports exactly the
# fourteen host functions (version script) and finds the platform libraries
# next to itself.
function(tavrel_export_map target map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  if(TAVREL_SANITIZER STREQUAL "")
    # Sanitizer runtimes are resolved at load time, so only plain builds can
    # insist that every reference is satisfied at link time.
    target_link_options(${target} PRIVATE "LINKER:-z,defs")
  endif()
  set_target_properties(${target} PROPERTIES
    LINK_DEPENDS ${map}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()
