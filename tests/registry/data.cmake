# Credentials, user information, roles and account maintenance of
# libTavrel.so, end to end through dlopen over the shared registry fixture.
set(REGISTRY_DATA_DIR ${CMAKE_CURRENT_LIST_DIR}/data)

add_library(registry_data_support STATIC ${REGISTRY_DATA_DIR}/data_support.cpp)
tavrel_warnings(registry_data_support)
target_include_directories(registry_data_support PUBLIC ${REGISTRY_DATA_DIR})
target_link_libraries(registry_data_support PUBLIC tavrel_registry_fixture)

foreach(area credentials roles account alloc)
  tavrel_test(registry_data_${area}_test
    SOURCES ${REGISTRY_DATA_DIR}/${area}_test.cpp
    LIBS registry_data_support)
endforeach()

tavrel_test(registry_data_stress_test
  SOURCES ${REGISTRY_DATA_DIR}/stress_test.cpp
  LIBS registry_data_support
  LABELS stress)
