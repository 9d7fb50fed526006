# The registry adapter's core: context pool, settings and initialisation,
# login with server recovery. Also the shared end-to-end fixture
# (tests/registry/fixture) that every registry test fragment may link.

# tavrel_registry_fixture: a private registry file, the host's parameter
# array, SecurityLogin8 through dlopen, the trace and the platform controls.
add_library(tavrel_registry_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/fixture/registry_fixture.cpp)
tavrel_warnings(tavrel_registry_fixture)
target_include_directories(tavrel_registry_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/fixture)
target_link_libraries(tavrel_registry_fixture PUBLIC tavrel_test_support vxadminapi
                      vxadminapi_store vxpthread GTest::gtest)
add_dependencies(tavrel_registry_fixture Tavrel)

set(REGISTRY_CORE_ADAPTER ${PROJECT_SOURCE_DIR}/registry_adapter)

# The pool on its own (it has no export): pool.cpp compiled into the test.
tavrel_test(registry_core_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/pool_test.cpp ${REGISTRY_CORE_ADAPTER}/pool.cpp
  LIBS tavrel_registry_fixture tavrel_common vxadminapi vxpthread
  LABELS registry)
target_include_directories(registry_core_pool_test PRIVATE ${REGISTRY_CORE_ADAPTER})

# The current pool, leases and rebuilds, with the settings they read.
tavrel_test(registry_core_pool_lease_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/pool_lease_test.cpp ${REGISTRY_CORE_ADAPTER}/pool.cpp
          ${REGISTRY_CORE_ADAPTER}/pool_lease.cpp ${REGISTRY_CORE_ADAPTER}/settings.cpp
          ${REGISTRY_CORE_ADAPTER}/secure_wipe.cpp
  LIBS tavrel_registry_fixture tavrel_common vxadminapi vxpthread
  LABELS registry)
target_include_directories(registry_core_pool_lease_test PRIVATE ${REGISTRY_CORE_ADAPTER})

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
