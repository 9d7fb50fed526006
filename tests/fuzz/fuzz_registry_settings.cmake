# The registry adapter's initialisation from a fuzzed parameter array, on a
# temporary registry; the adapter's instrumented copy is linked for coverage.
tavrel_fuzz(fuzz_registry_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_registry_settings.cpp
  LIBS fuzz_registry_adapter vxadminapi_store tavrel_host_kit)
