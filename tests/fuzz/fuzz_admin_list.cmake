# The configuration-backed adapter's administrator list.
tavrel_fuzz(fuzz_admin_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_admin_list.cpp
  LIBS fuzz_lite_adapter)
