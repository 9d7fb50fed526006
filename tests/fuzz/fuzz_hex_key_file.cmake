# The hexadecimal routines and the key-file reading of the registry adapter.
tavrel_fuzz(fuzz_hex_key_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_hex_key_file.cpp
          ${PROJECT_SOURCE_DIR}/registry_adapter/hex.cpp
          ${PROJECT_SOURCE_DIR}/registry_adapter/key_file.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/registry_adapter
  LIBS tavrel_common)
