/* Provisioning of a test directory in the registry's layout, as the root DN
 * of a Slapd (slapd_server.h), through OpenLDAP's client library.
 *
 * Layout (doc/ldap.md):
 *   ou=<domain>,dc=example,dc=com                      organizationalUnit
 *     ou=admins / cn=<admin>                           person
 *     ou=users  / uid=<name>                           inetOrgPerson +
 *                                                      tavrelAccount
 *       tavrelResourceId=<id>+tavrelResourceType=<n>   tavrelCredential
 *     ou=groups / cn=<group>                           groupOfNames
 *
 * The "people" layout is that of the shipped people / groups / services
 * example (schema/people-groups-services.*), for the mapping it ships:
 *   ou=people,dc=example,dc=com / uid=<name>            inetOrgPerson; a
 *                                   suspended one has pwdAccountLockedTime
 *   ou=groups,dc=example,dc=com / cn=<group>            groupOfUniqueNames
 *   ou=services,dc=example,dc=com / cn=<admin>          the service account
 *   ou=credentials,dc=example,dc=com / cn=<name>        tavrelCredentialHolder
 *     tavrelResourceId=<id>+tavrelResourceType=<n>      tavrelCredential with
 *                                                       tavrelCredentialOwner
 *   kPolicyDn                                           the default policy
 * There the domain plays no part in a DN.
 *
 * DN values are written here with every byte but letters, digits and '-'
 * hex-escaped, independently of the library's own escaping. Names too long
 * for an RDN of the server get an RDN of their own (the library finds users
 * and credentials by value, never by DN). Passwords are set with the
 * password-modify operation, so that the server stores them hashed.
 *
 * Every call returns false (or an empty result) on failure and keeps the
 * reason in error(). No gtest in here. */
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "slapd_server.h"

typedef struct ldap LDAP;

namespace ldaptest {

class Directory {
  public:
    using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

    /* Binds as the server's root DN. */
    explicit Directory(const Slapd &server, bool people = false);
    ~Directory();
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    bool ok() const { return ld_ != nullptr; }
    const std::string &error() const { return error_; }

    /* Plain operations. */
    bool add(const std::string &dn, const Attributes &attributes);
    /* Replaces the attribute's values; no values removes the attribute. */
    bool replace(const std::string &dn, const std::string &attribute,
                 const std::vector<std::string> &values);
    bool add_values(const std::string &dn, const std::string &attribute,
                    const std::vector<std::string> &values);
    /* The entry and everything below it. */
    bool remove_tree(const std::string &dn);
    bool set_password(const std::string &dn, const std::string &password);
    /* The attribute's values on one entry (empty when none or no entry). */
    std::vector<std::string> values(const std::string &dn, const std::string &attribute);
    /* DNs of the entries below `base` (subtree) that match `filter`. */
    std::vector<std::string> search(const std::string &base, const std::string &filter);
    /* A simple bind as `dn` on a connection of its own. */
    bool can_bind(const std::string &dn, const std::string &password);

    /* The registry layout. */
    static std::string escape(const std::string &value);
    static std::string domain_dn(const std::string &domain);
    static std::string admin_dn(const std::string &domain, const std::string &admin);
    bool people() const { return people_; }
    /* Where users and groups are added, and the administrator's entry, in
     * this directory's layout. */
    std::string user_parent(const std::string &domain) const;
    std::string group_dn(const std::string &domain, const std::string &group) const;
    std::string layout_admin_dn(const std::string &domain, const std::string &admin) const;
    /* dc=example,dc=com itself. */
    bool add_base();
    /* The domain with ou=admins, ou=users, ou=groups and one administrator. */
    bool add_domain(const std::string &domain, const std::string &admin,
                    const std::string &password);
    bool add_admin(const std::string &domain, const std::string &admin,
                   const std::string &password);
    /* A null password leaves the user without one. */
    bool add_user(const std::string &domain, const std::string &name, const char *password,
                  bool valid);
    bool remove_user(const std::string &domain, const std::string &name);
    bool set_user_valid(const std::string &domain, const std::string &name, bool valid);
    bool add_group(const std::string &domain, const std::string &group);
    bool add_member(const std::string &domain, const std::string &group, const std::string &user);
    /* Creates the credential or replaces its stored user name and password. */
    bool set_credential(const std::string &domain, const std::string &user,
                        const std::string &resource_id, int type, const std::string &sso_user,
                        const std::string &sso_password);
    /* (resource id, stored user, stored password) of the user's credentials. */
    std::vector<std::vector<std::string>> credentials(const std::string &domain,
                                                      const std::string &user);
    /* 1 valid, 0 not valid, -1 no such user. */
    int user_valid(const std::string &domain, const std::string &name);
    /* The DN of a user added here (or found by exact uid), or "". */
    std::string user_dn(const std::string &domain, const std::string &name);
    size_t user_count(const std::string &domain);

  private:
    bool fail(const std::string &what, int rc);
    std::string credential_dn(const std::string &user_dn, const std::string &resource_id, int type);

    std::vector<std::string> credential_dns(const std::string &owner);
    std::string holder_dn(const std::string &user);

    const Slapd &server_;
    bool people_ = false;
    LDAP *ld_ = nullptr;
    std::string error_;
    std::map<std::pair<std::string, std::string>, std::string> users_; /* (domain, name) -> DN */
    int serial_ = 0;
};

} /* namespace ldaptest */
