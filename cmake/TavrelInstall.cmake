# What `cmake --install BUILD --prefix P` puts where (doc/packaging.md):
#   P/lib/tavrel/          the two adapters and the three platform libraries,
#                          side by side so that the adapters' $ORIGIN run path
#                          finds the platform libraries
#   P/bin/                 adapter-host, registry-admin, tavrel-password
#   P/share/tavrel/ldap/   the directory schema (both forms), the example
#                          LDIF and the access rules
#   P/share/doc/tavrel/    the documentation and the example files
#   P/share/man/           the manual pages (doc/man)
# Nothing of the tests, the benchmarks or the test-only headers is installed.
# Each rule names its package component (cmake/TavrelPackaging.cmake):
#   adapters -> tavrel, tools -> tavrel-tools, ldapschema -> tavrel-ldap-schema.
# Included once, at the end of the top-level CMakeLists.txt, so that every
# target exists.

set(TAVREL_INSTALL_LIBDIR lib/tavrel)
set(TAVREL_INSTALL_DOCDIR share/doc/tavrel)
set(TAVREL_INSTALL_LDAPDIR share/tavrel/ldap)

# The version every tool prints for --version: the project's and the adapter
# interface's, the latter read from the header that defines it.
file(STRINGS ${PROJECT_SOURCE_DIR}/common/adapter_interface.h tavrel_interface_line
     REGEX "^#define ADAPTER_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" TAVREL_ADAPTER_INTERFACE "${tavrel_interface_line}")
if(NOT TAVREL_ADAPTER_INTERFACE)
  message(FATAL_ERROR "ADAPTER_VERSION not found in common/adapter_interface.h")
endif()

# Tool name -> target name.
set(tavrel_tools adapter-host registry-admin tavrel-password)
set(tavrel_tool_target_adapter-host adapter-host)
set(tavrel_tool_target_registry-admin registry-admin)
set(tavrel_tool_target_tavrel-password tavrel_password)

foreach(tool IN LISTS tavrel_tools)
  set(target ${tavrel_tool_target_${tool}})
  target_compile_definitions(${target} PRIVATE
    "TAVREL_VERSION_LINE=\"${tool} ${PROJECT_VERSION} (adapter interface ${TAVREL_ADAPTER_INTERFACE})\"")
  # The tools are found in P/bin and find the libraries in P/lib/tavrel.
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${TAVREL_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION bin COMPONENT tools)
endforeach()

# adapter-host's short names (tavrel, lite) find the adapters installed there.
target_compile_definitions(adapter-host PRIVATE
  "TAVREL_INSTALL_LIBDIR=\"${TAVREL_INSTALL_LIBDIR}\"")

install(TARGETS Tavrel TavrelLite vxadminapi vxpthread kelmora
        LIBRARY DESTINATION ${TAVREL_INSTALL_LIBDIR} COMPONENT adapters)

# The directory schema: the cn=config form, the slapd.conf form, the example
# registry, the indexes and the access rules, and the people / groups /
# services example (mapping, data, rules).
set(TAVREL_LDAP_SOURCE_DIR ${PROJECT_SOURCE_DIR}/platform/vxadminapi/ldap/schema)
install(FILES
  ${TAVREL_LDAP_SOURCE_DIR}/tavrel-registry.schema
  ${TAVREL_LDAP_SOURCE_DIR}/tavrel-registry.ldif
  ${TAVREL_LDAP_SOURCE_DIR}/example.ldif
  ${TAVREL_LDAP_SOURCE_DIR}/slapd-access.conf
  ${TAVREL_LDAP_SOURCE_DIR}/slapd-access-any-domain.conf
  ${TAVREL_LDAP_SOURCE_DIR}/slapd-index.conf
  ${TAVREL_LDAP_SOURCE_DIR}/slapd-index.ldif
  ${TAVREL_LDAP_SOURCE_DIR}/people-groups-services.conf
  ${TAVREL_LDAP_SOURCE_DIR}/people-groups-services.ldif
  ${TAVREL_LDAP_SOURCE_DIR}/people-groups-services-access.conf
  ${TAVREL_LDAP_SOURCE_DIR}/active-directory.map
  ${TAVREL_LDAP_SOURCE_DIR}/active-directory-schema.ldif
  ${TAVREL_LDAP_SOURCE_DIR}/389-directory-server.map
  ${TAVREL_LDAP_SOURCE_DIR}/389-directory-server-schema.ldif
  DESTINATION ${TAVREL_INSTALL_LDAPDIR} COMPONENT ldapschema)

# Documentation and examples for the operator of the host.
install(FILES README.md DESTINATION ${TAVREL_INSTALL_DOCDIR} COMPONENT adapters)
install(FILES
  doc/registry_adapter.md doc/lite.md doc/password.md doc/platform.md doc/registry.md
  doc/registry_data.md doc/ldap.md doc/adapter_host.md doc/check.md doc/security.md doc/packaging.md
  DESTINATION ${TAVREL_INSTALL_DOCDIR} COMPONENT adapters)
install(FILES
  doc/examples/tavrel.params doc/examples/tavrel-lite.params
  doc/examples/registry.env doc/examples/logrotate.tavrel
  DESTINATION ${TAVREL_INSTALL_DOCDIR}/examples COMPONENT adapters)

add_subdirectory(doc/man)
include(cmake/TavrelPackaging.cmake)
if(TAVREL_BUILD_TESTS)
  add_subdirectory(tests/install)
endif()
