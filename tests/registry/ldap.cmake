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

# libTavrel.so and registry-admin on a private Samba Active Directory domain
# controller (tests/platform/vxadminapi/ldap/samba_dc.h) with the shipped
# active-directory.map, and the Kerberos bind. One process for the whole
# program, so that the DC is provisioned once: main() enters a private
# network first.
add_executable(registry_ad_e2e_test ${CMAKE_CURRENT_LIST_DIR}/ldap/ad_e2e_test.cpp)
tavrel_warnings(registry_ad_e2e_test)
target_compile_options(registry_ad_e2e_test PRIVATE -Wno-null-dereference)
target_link_libraries(registry_ad_e2e_test PRIVATE tavrel_registry_fixture vxadminapi_ldap_testkit
                      tavrel_test_support vxadminapi GTest::gtest Threads::Threads
                      ${CMAKE_DL_LIBS})
target_compile_definitions(registry_ad_e2e_test PRIVATE
  REGISTRY_ADMIN_PATH="$<TARGET_FILE:registry-admin>")
set_target_properties(registry_ad_e2e_test PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(registry_ad_e2e_test Tavrel registry-admin)
add_test(NAME registry_ad_e2e_test COMMAND registry_ad_e2e_test)
set_tests_properties(registry_ad_e2e_test PROPERTIES LABELS ad TIMEOUT 240
                     ENVIRONMENT "ZNADMIN_HASH_COST=1")

# libTavrel.so and registry-admin on a private 389 Directory Server
# (tests/platform/vxadminapi/ldap/ds389_server.h) with the shipped
# 389-directory-server.map, its schema and its ACIs. One process for the
# whole program, so that the server starts once: main() enters a private
# network first.
add_executable(registry_389ds_e2e_test ${CMAKE_CURRENT_LIST_DIR}/ldap/ds389_e2e_test.cpp)
tavrel_warnings(registry_389ds_e2e_test)
target_compile_options(registry_389ds_e2e_test PRIVATE -Wno-null-dereference)
target_link_libraries(registry_389ds_e2e_test PRIVATE tavrel_registry_fixture
                      vxadminapi_ldap_testkit tavrel_test_support vxadminapi GTest::gtest
                      Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(registry_389ds_e2e_test PRIVATE
  REGISTRY_ADMIN_PATH="$<TARGET_FILE:registry-admin>")
set_target_properties(registry_389ds_e2e_test PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(registry_389ds_e2e_test Tavrel registry-admin)
add_test(NAME registry_389ds_e2e_test COMMAND registry_389ds_e2e_test)
set_tests_properties(registry_389ds_e2e_test PROPERTIES LABELS 389ds TIMEOUT 300
                     ENVIRONMENT "ZNADMIN_HASH_COST=1")
