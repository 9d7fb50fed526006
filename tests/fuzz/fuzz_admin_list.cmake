# The configuration-backed adapter's administrator list.
tavrel_fuzz(fuzz_admin_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_admin_list.cpp ${PROJECT_SOURCE_DIR}/lite_adapter/lite_admins.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/common ${PROJECT_SOURCE_DIR}/lite_adapter)
