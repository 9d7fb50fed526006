# libTavrel.so on a directory server: end-to-end tests against private slapd
# servers (the registry fixture of tests/fixtures), and the
# second host they run to show two processes sharing one directory.

add_executable(registry_ldap_host ${CMAKE_CURRENT_LIST_DIR}/ldap/second_host.cpp)
tavrel_warnings(registry_ldap_host)
target_link_libraries(registry_ldap_host PRIVATE tavrel_test_support ${CMAKE_DL_LIBS})
add_dependencies(registry_ldap_host Tavrel)

tavrel_test(registry_ldap_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldap/directory_e2e_test.cpp
  LIBS tavrel_registry_fixture vxadminapi vxpthread
  LABELS registry)
add_dependencies(registry_ldap_e2e_test registry_ldap_host Tavrel)

# Failover between two private slapd replicating each other, from 16 threads.
tavrel_test(registry_ldap_failover_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldap/failover_e2e_test.cpp
  LIBS tavrel_registry_fixture vxadminapi vxpthread
  LABELS registry ldap)
add_dependencies(registry_ldap_failover_test Tavrel)
