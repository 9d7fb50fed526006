# The registry adapter's initialisation from a fuzzed parameter array, on a
# temporary registry; the adapter's sources are compiled in for coverage.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_registry_objects.cmake)
tavrel_fuzz(fuzz_registry_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_registry_settings.cpp
  LIBS fuzz_registry_adapter vxadminapi_store)
