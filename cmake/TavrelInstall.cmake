# What `cmake --install BUILD --prefix P` puts where (doc/packaging.md):
#   P/lib/tavrel/          the two adapters and the three platform libraries,
#                          side by side so that the adapters' $ORIGIN run path
#                          finds the platform libraries
#   P/bin/                 adapter-host, registry-admin, tavrel-password
#   P/share/tavrel/ldap/   the directory schema (both forms), the example
#                          LDIF and the access rules
#   P/share/doc/tavrel/    the documentation and the example files
#   P/share/man/           the manual pages (doc/man)
#   P/share/bash-completion/completions/
#                          the tools' bash completion (packaging/bash-completion)
# Only the tavrel package (a component install) also gets
# /etc/logrotate.d/tavrel, a conffile: cmake --install into a prefix writes
# nothing outside it.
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
# The documentation goes in compressed with gzip -9n, as Debian's policy asks
# of every page over 4 kB (all of ours are): doc/<page>.gz in the build
# tree, made by the target tavrel_docs.
find_program(TAVREL_GZIP gzip REQUIRED)
set(tavrel_doc_archives "")
function(tavrel_compressed_doc input)
  get_filename_component(name ${input} NAME)
  set(output ${PROJECT_BINARY_DIR}/doc/${name}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${TAVREL_GZIP} -9n -c ${input} > ${output}
                     DEPENDS ${input}
                     COMMENT "Compressing ${name}")
  install(FILES ${output} DESTINATION ${TAVREL_INSTALL_DOCDIR} COMPONENT adapters)
  set(tavrel_doc_archives ${tavrel_doc_archives} ${output} PARENT_SCOPE)
endfunction()
configure_file(README.md ${PROJECT_BINARY_DIR}/doc/README.md COPYONLY)
tavrel_compressed_doc(${PROJECT_BINARY_DIR}/doc/README.md)
# The installed copy of a page leaves out its blocks between
# "<!-- source tree only -->" and "<!-- end source tree only -->" (the
# source files and tests it is built from), which name paths that exist in
# the source tree only. Configuring again follows an edit of a page.
set(tavrel_doc_pages
  registry_adapter.md lite.md password.md platform.md registry.md registry_data.md ldap.md
  adapter_host.md check.md security.md packaging.md)
foreach(page IN LISTS tavrel_doc_pages)
  set(source ${PROJECT_SOURCE_DIR}/doc/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  set(kept "")
  while(TRUE)
    string(FIND "${text}" "<!-- source tree only -->\n" start)
    if(start EQUAL -1)
      break()
    endif()
    string(FIND "${text}" "<!-- end source tree only -->\n" end)
    if(end LESS start)
      message(FATAL_ERROR "doc/${page}: a source-tree-only block without its end")
    endif()
    string(SUBSTRING "${text}" 0 ${start} before)
    string(APPEND kept "${before}")
    string(LENGTH "<!-- end source tree only -->\n" marker)
    math(EXPR end "${end} + ${marker}")
    string(SUBSTRING "${text}" ${end} -1 text)
  endwhile()
  string(APPEND kept "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/doc/${page} "${kept}")
  tavrel_compressed_doc(${PROJECT_BINARY_DIR}/doc/${page})
endforeach()
add_custom_target(tavrel_docs ALL DEPENDS ${tavrel_doc_archives})
install(FILES
  doc/examples/tavrel.params doc/examples/tavrel-lite.params
  doc/examples/registry.env doc/examples/logrotate.tavrel
  DESTINATION ${TAVREL_INSTALL_DOCDIR}/examples COMPONENT adapters)

# bash-completion loads a command's file from here by the command's name.
install(FILES
  packaging/bash-completion/adapter-host packaging/bash-completion/registry-admin
  packaging/bash-completion/tavrel-password
  DESTINATION share/bash-completion/completions COMPONENT tools)
install(FILES doc/examples/logrotate.tavrel DESTINATION /etc/logrotate.d RENAME tavrel
        COMPONENT adapters EXCLUDE_FROM_ALL)

add_subdirectory(doc/man)
include(cmake/TavrelPackaging.cmake)
if(TAVREL_BUILD_TESTS)
  add_subdirectory(tests/install)
endif()
