# The registry adapter's core: context pool, settings and initialisation,
# login with server recovery. Also the shared end-to-end fixture
# (tests/registry/fixture) that every registry test fragment may link.

# tavrel_registry_fixture: the test's registry (tests/fixtures, either
# storage), the host's parameter array, SecurityLogin8 through dlopen, the
# trace and the platform controls.
add_library(tavrel_registry_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/fixture/registry_fixture.cpp)
tavrel_warnings(tavrel_registry_fixture)
target_include_directories(tavrel_registry_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/fixture)
target_link_libraries(tavrel_registry_fixture PUBLIC tavrel_test_support tavrel_registry_storage
                      vxadminapi vxpthread GTest::gtest)
add_dependencies(tavrel_registry_fixture Tavrel)

# The pool on its own (it has no export), from the adapter's library.
tavrel_test(registry_core_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/pool_test.cpp
  LIBS tavrel_registry_fixture tavrel_core vxadminapi vxpthread
  LABELS registry)

# The current pool, leases and rebuilds, with the settings they read.
tavrel_test(registry_core_pool_lease_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/pool_lease_test.cpp
  LIBS tavrel_registry_fixture tavrel_core vxadminapi vxpthread
  LABELS registry)

# SecurityLogin8 end to end: settings, initialisation, user lookup.
tavrel_test(registry_core_login_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/login_test.cpp
  LIBS tavrel_registry_fixture
  LABELS registry)

# Server recovery end to end: recovery codes and pool rebuilds.
tavrel_test(registry_core_recovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/recovery_test.cpp
  LIBS tavrel_registry_fixture
  LABELS registry)

# A registry file replaced under sixteen threads: answers from the new file
# only, and the old one closed before the new one answers.
tavrel_test(registry_core_file_replacement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/file_replacement_test.cpp
  LIBS tavrel_registry_fixture
  LABELS stress)

# A hundred host threads cancelled in the middle of their calls.
tavrel_test(registry_core_cancellation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/cancellation_test.cpp
  LIBS tavrel_registry_fixture
  LABELS stress)

# Sixteen threads logging in on a pool of two while rebuilds are forced.
tavrel_test(registry_core_stress_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/stress_test.cpp
  LIBS tavrel_registry_fixture
  LABELS stress)

# libTavrel.so's dynamic dependencies and the platform functions it calls.
tavrel_test(registry_core_linkage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/linkage_test.cpp
  LABELS registry)
add_dependencies(registry_core_linkage_test Tavrel vxadminapi vxpthread kelmora)

# Both adapters loaded RTLD_GLOBAL in one process: calls between one
# adapter's exports stay inside it.
tavrel_test(registry_core_global_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/global_load_test.cpp
  LIBS vxadminapi_store
  LABELS e2e)
add_dependencies(registry_core_global_load_test Tavrel TavrelLite)
