# Debian packages through CPack (scripts/package runs it; doc/packaging.md
# gives the split and why):
#   tavrel              component adapters:   the adapters, the platform
#                                             libraries, the documentation,
#                                             the examples, tavrel(7)
#   tavrel-tools        component tools:      the three tools and their pages
#   tavrel-ldap-schema  component ldapschema: the directory schema (arch all)
# Depends are computed by dpkg-shlibdeps from the libraries each package's
# files link. Each package carries its own copyright file and
# changelog.Debian.gz in /usr/share/doc/<package>/; those are installed only
# by a component install (EXCLUDE_FROM_ALL), so `cmake --install` leaves them
# out.

set(TAVREL_PACKAGE_MAINTAINER
    "Tavrel maintainers <maintainers@users.noreply.c-seed-41609657.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(TAVREL_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(TAVREL_PACKAGE_DATE "Fri, 25 Dec 2026 12:00:00 +0000"
    CACHE STRING "Date of the changelog entry (RFC 5322)")

set(tavrel_package_adapters tavrel)
set(tavrel_package_tools tavrel-tools)
set(tavrel_package_ldapschema tavrel-ldap-schema)

# changelog.Debian.gz, compressed reproducibly (gzip -9n) as Debian wants.
set(tavrel_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${tavrel_changelog} @ONLY)
add_custom_command(OUTPUT ${tavrel_changelog}.gz
  COMMAND gzip -9n -c ${tavrel_changelog} > ${tavrel_changelog}.gz
  DEPENDS ${tavrel_changelog}
  COMMENT "Compressing changelog.Debian")
add_custom_target(tavrel_changelog ALL DEPENDS ${tavrel_changelog}.gz)

foreach(component adapters tools ldapschema)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${tavrel_changelog}.gz
    DESTINATION share/doc/${tavrel_package_${component}}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR "Tavrel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${TAVREL_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL adapters tools ldapschema)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVREL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The platform libraries live in a private folder; dpkg-shlibdeps finds them
# there and, since they come with the package itself, adds no dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/tavrel-${PROJECT_VERSION}-Linux/adapters/usr/${TAVREL_INSTALL_LIBDIR})

set(CPACK_DEBIAN_ADAPTERS_PACKAGE_NAME tavrel)
# The package's own maintainer scripts (packaging/deb/tavrel): postinst
# makes /var/log/tavrel, postrm removes it on purge, and their presence
# keeps CPack from writing the ones that run ldconfig for a library below
# /usr/lib (the private folder is not on the loader's path). conffiles names
# /etc/logrotate.d/tavrel.
set(CPACK_DEBIAN_ADAPTERS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/tavrel/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/tavrel/postrm
    ${PROJECT_SOURCE_DIR}/packaging/deb/tavrel/conffiles)
set(CPACK_DEBIAN_ADAPTERS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ADAPTERS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ADAPTERS_PACKAGE_SUGGESTS "tavrel-tools, tavrel-ldap-schema")
set(CPACK_COMPONENT_ADAPTERS_DESCRIPTION
"security adapters of an application server, with their platform libraries
Two security adapters that an application server (the host) loads to learn
whether a user exists and is active, which database login the user gets for
each data source and which roles the user holds. libTavrel.so answers from a
central user registry (an SQLite file or a directory: OpenLDAP, Active
Directory, 389 Directory Server),
libTavrelLite.so from the host's configuration alone.

The registry, mutex and cryptographic platform libraries that libTavrel.so
links are installed beside it in /usr/lib/tavrel.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "tavrel (= ${PROJECT_VERSION}-${TAVREL_PACKAGE_RELEASE})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"administration tools for the Tavrel security adapters
adapter-host loads a security adapter the way the host does and drives its
exports; registry-admin creates and manages registry files; tavrel-password
makes the key file and the encrypted administrator password of libTavrel.so.")

set(CPACK_DEBIAN_LDAPSCHEMA_PACKAGE_NAME tavrel-ldap-schema)
set(CPACK_DEBIAN_LDAPSCHEMA_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LDAPSCHEMA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_LDAPSCHEMA_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_LDAPSCHEMA_PACKAGE_SUGGESTS slapd)
set(CPACK_COMPONENT_LDAPSCHEMA_DESCRIPTION
"directory schema and mappings of the Tavrel user registry
The directory schema of the Tavrel registry in both the slapd.conf and the
cn=config form, an example registry in LDIF and the access rules, for the
OpenLDAP server that keeps a registry shared by several application
servers; the mapping and schema extension for Active Directory, and the
mapping and schema for 389 Directory Server.")

include(CPack)
