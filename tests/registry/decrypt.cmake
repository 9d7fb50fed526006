# Decryption of the administrator password. The unit programs link the
# decryption step from the adapter's library, tavrel_core (it is not exported
# from libTavrel.so); the end-to-end program loads libTavrel.so as a host does.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

set(REGISTRY_DECRYPT_DIR ${CMAKE_CURRENT_LIST_DIR}/decrypt)
set(REGISTRY_DECRYPT_ADAPTER ${PROJECT_SOURCE_DIR}/registry_adapter)

# registry_decrypt_add(name SOURCES... LIBS...): a decryption test program
# with the adapter's library and the shared helpers. tavrel_core brings no
# libkelmora: each program links the real one or a stand-in.
function(registry_decrypt_add name)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT D_LABELS)
    set(D_LABELS unit)
  endif()
  tavrel_test(${name}
    SOURCES ${D_SOURCES} ${REGISTRY_DECRYPT_DIR}/decrypt_support.cpp
    LIBS tavrel_core OpenSSL::Crypto ${D_LIBS}
    LABELS ${D_LABELS})
  target_include_directories(${name} PRIVATE ${REGISTRY_DECRYPT_DIR})
endfunction()

# The hexadecimal routines and the key file.
registry_decrypt_add(registry_decrypt_hex_test
  SOURCES ${REGISTRY_DECRYPT_DIR}/hex_test.cpp ${REGISTRY_DECRYPT_DIR}/key_file_test.cpp)

# The whole step against a stand-in library that stretches the contract.
registry_decrypt_add(registry_decrypt_contract_test
  SOURCES ${REGISTRY_DECRYPT_DIR}/library_contract_test.cpp ${REGISTRY_DECRYPT_DIR}/fake_kelmora.cpp)

# The cipher procedure and the whole step over the real libkelmora.so.
registry_decrypt_add(registry_decrypt_step_test
  SOURCES ${REGISTRY_DECRYPT_DIR}/cipher_test.cpp ${REGISTRY_DECRYPT_DIR}/decrypt_test.cpp
  LIBS kelmora)

# End to end through libTavrel.so, on a registry made by the shared fixture.
registry_decrypt_add(registry_decrypt_e2e_test
  SOURCES ${REGISTRY_DECRYPT_DIR}/decrypt_e2e_test.cpp
  LIBS tavrel_registry_fixture kelmora
  LABELS e2e)
add_dependencies(registry_decrypt_e2e_test Tavrel tavrel_password)
target_compile_definitions(registry_decrypt_e2e_test PRIVATE
  TAVREL_PASSWORD_TOOL="$<TARGET_FILE:tavrel_password>")

# End to end through libTavrel.so on a stand-in libkelmora.so: the program
# links the stand-in (soname libkelmora.so), so dlopen of libTavrel.so binds to
# it instead of the real library.
add_library(registry_decrypt_stand_in_kelmora SHARED ${REGISTRY_DECRYPT_DIR}/fake_kelmora.cpp)
tavrel_warnings(registry_decrypt_stand_in_kelmora)
target_include_directories(registry_decrypt_stand_in_kelmora PRIVATE ${REGISTRY_DECRYPT_ADAPTER}
  ${PROJECT_SOURCE_DIR}/platform/kelmora)
set_target_properties(registry_decrypt_stand_in_kelmora PROPERTIES
  OUTPUT_NAME kelmora LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/stand-in-kelmora)
registry_decrypt_add(registry_decrypt_stand_in_e2e_test
  SOURCES ${REGISTRY_DECRYPT_DIR}/stand_in_e2e_test.cpp
  LIBS tavrel_registry_fixture registry_decrypt_stand_in_kelmora
  LABELS e2e)
add_dependencies(registry_decrypt_stand_in_e2e_test Tavrel)
