# The hexadecimal routines and the key-file reading of the registry adapter.
tavrel_fuzz(fuzz_hex_key_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_hex_key_file.cpp
  LIBS fuzz_registry_adapter)
