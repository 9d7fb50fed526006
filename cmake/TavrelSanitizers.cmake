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

# The sanitizers intercept crypt_r and look up the real one when a program
# starts. A program that reaches libcrypt only through a library it opens
# later (adapter-host or a test dlopening libTavrel.so, which needs
# libvxadminapi.so and so libcrypt) would then call a null function. So in
# sanitizer builds every program and library loads libcrypt from the start.
if(NOT TAVREL_SANITIZER STREQUAL "")
  add_link_options("LINKER:--push-state,--no-as-needed" -lcrypt "LINKER:--pop-state")
endif()
