# The registry adapter's reading of integer settings.
if(TARGET vxadminapi AND TARGET vxpthread AND TARGET kelmora)
  tavrel_fuzz(fuzz_settings_int
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings_int.cpp
    LIBS fuzz_registry_adapter)
endif()
