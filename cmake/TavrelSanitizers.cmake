# Applied to every target of the build so that test programs and the
# libraries they load share one sanitizer runtime.
if(TAVREL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVREL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVREL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TAVREL_SANITIZER must be '', 'address' or 'thread'")
endif()
