# tavrel_warnings(target): the project's warning set, treated as errors.
function(tavrel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wformat-security
    -Wnull-dereference -Wdouble-promotion -Wcast-qual -Wundef)
endfunction()
