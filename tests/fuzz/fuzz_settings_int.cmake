# The registry adapter's reading of integer settings.
tavrel_fuzz(fuzz_settings_int
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings_int.cpp
  LIBS fuzz_registry_adapter)
