/*
 * Builds, changes and reads back the LDAP tree that tests use, with its own libldap calls on one
 * connection bound as root. A flag given at construction selects the layout: either each domain
 * has its own subtree with credentials below the user, or people, groups and credentials share
 * fixed branches with credentials below a holder entry. Parents have to exist first, so the order
 * is base, domain, users and groups, then members and credentials. New users are remembered by DN,
 * and other users are found by searching. LDAP errors become text in error_, while callers see
 * false or an empty result.
 */
#include "directory_admin.h"

#include <string.h>

#include <algorithm>

#include <ldap.h>

namespace ldaptest {

namespace {

/* RDNs longer than this (escaped) are refused by slapd's mdb backend. */
constexpr size_t kMaxRdn = 200;

// Borrows the text instead of copying it, so the string has to outlive the berval. The length is
// explicit, so zero bytes inside a value survive. The cast is there because libldap's struct has
// no const pointer.
struct berval as_berval(const std::string &text) {
    struct berval value;
    value.bv_len = text.size();
    value.bv_val = const_cast<char *>(text.data());
    return value;
}

/* LDAPMod arrays for a list of attributes, alive as long as this object; they
 * point into `attributes`, which must outlive it. */
class Mods {
  public:
    // The arrays point into one another's elements, so the vectors being filled are reserved to
    // full size first; a reallocation halfway would leave earlier pointers dangling.
    Mods(int op, const Directory::Attributes &attributes) {
        size_t total = 0;
        // The extra one per attribute is for the null that ends its list. Three attributes with 2,
        // 1 and 1 values need 7 slots.
        for (const auto &attribute : attributes) total += attribute.second.size() + 1;
        values_.reserve(total);
        bvs_.reserve(total);
        mods_.reserve(attributes.size());
        for (const auto &attribute : attributes) {
            // Remembers where this attribute's run of pointers begins in the shared vector.
            size_t first = bvs_.size();
            for (const std::string &value : attribute.second) {
                values_.push_back(as_berval(value));
                bvs_.push_back(&values_.back());
            }
            bvs_.push_back(nullptr);
            LDAPMod mod = {};
            // The flag tells libldap to read the values as bervals with lengths and not as C
            // strings.
            mod.mod_op = op | LDAP_MOD_BVALUES;
            mod.mod_type = const_cast<char *>(attribute.first.c_str());
            // An attribute without values gets a null list, which in a replace removes the
            // attribute. Clearing a lock or a stored text depends on this.
            mod.mod_bvalues = attribute.second.empty() ? nullptr : &bvs_[first];
            mods_.push_back(mod);
        }
        // Done last, when mods_ no longer grows and the addresses of its elements are final.
        for (LDAPMod &mod : mods_) pointers_.push_back(&mod);
        pointers_.push_back(nullptr);
    }
    LDAPMod **get() { return pointers_.data(); }

  private:
    // The pointers lead into these same vectors, so a copy of the object would still refer to the
    // original's storage.
    std::vector<struct berval> values_;
    std::vector<struct berval *> bvs_;
    std::vector<LDAPMod> mods_;
    std::vector<LDAPMod *> pointers_;
};

// Setting up the handle does not contact the server yet; an unreachable server shows up at the
// bind. The caller owns the handle and releases it with ldap_unbind_ext_s.
LDAP *connect(const std::string &uri, std::string *error) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) {
        *error = "ldap_initialize(" + uri + ") failed";
        return nullptr;
    }
    // The password change in set_password is an extended operation, which exists only in protocol
    // version 3.
    int version = LDAP_VERSION3;
    // Ten seconds apply both to connecting and to waiting for a reply, so a dead server fails a
    // test instead of hanging it.
    struct timeval timeout = {10, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    return ld;
}

// The result code goes out through rc, so that the caller can put it into a message.
bool simple_bind(LDAP *ld, const std::string &dn, const std::string &password, int *rc) {
    struct berval secret = as_berval(password);
    *rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &secret, nullptr, nullptr, nullptr);
    return *rc == LDAP_SUCCESS;
}

/* RFC 4515 escaping written out separately from the library's. */
std::string filter_escape(const std::string &value) {
    // Each byte is escaped, special or not, so no list of special characters is needed: "a*"
    // becomes "\61\2a".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char byte : value) {
        // char may be signed. Without the cast a byte above 127 would be negative and index
        // outside the digits.
        unsigned char c = static_cast<unsigned char>(byte);
        out += '\\';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} /* namespace */

// A failed connection or bind leaves ld_ null and the reason in error_. The methods that use ld_
// check for null first and return false or an empty list.
Directory::Directory(const Slapd &server, bool people) : server_(server), people_(people) {
    ld_ = connect(server.server_uri(), &error_);
    int rc = 0;
    if (ld_ != nullptr && !simple_bind(ld_, server.root_dn(), server.root_password(), &rc)) {
        error_ = std::string("root bind failed: ") + ldap_err2string(rc);
        ldap_unbind_ext_s(ld_, nullptr, nullptr);
        // The unbind has freed the handle, so it is set to null to keep the destructor from
        // releasing it again.
        ld_ = nullptr;
    }
}

Directory::~Directory() {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

// Returns false in every case, so that callers can write "success or fail(...)" as one expression.
// It has to run before the next operation on the connection, because the diagnostic text belongs
// to the latest result.
bool Directory::fail(const std::string &what, int rc) {
    char *diagnostic = nullptr;
    if (ld_ != nullptr) ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
    error_ = what + ": " + ldap_err2string(rc) + " (" + std::to_string(rc) + ")";
    if (diagnostic != nullptr && *diagnostic != '\0') error_ += std::string(": ") + diagnostic;
    ldap_memfree(diagnostic);
    return false;
}

// The call waits for the server's answer, so the attributes that mods points into need to live
// just until it returns.
bool Directory::add(const std::string &dn, const Attributes &attributes) {
    if (ld_ == nullptr) return false;
    Mods mods(LDAP_MOD_ADD, attributes);
    int rc = ldap_add_ext_s(ld_, dn.c_str(), mods.get(), nullptr, nullptr);
    return rc == LDAP_SUCCESS || fail("add " + dn, rc);
}

// Replaces the complete value list of one attribute. An empty list removes the attribute, and it
// is no error if the attribute was absent.
bool Directory::replace(const std::string &dn, const std::string &attribute,
                        const std::vector<std::string> &values) {
    if (ld_ == nullptr) return false;
    Attributes change = {{attribute, values}}; /* outlives the Mods pointing into it */
    Mods mods(LDAP_MOD_REPLACE, change);
    int rc = ldap_modify_ext_s(ld_, dn.c_str(), mods.get(), nullptr, nullptr);
    return rc == LDAP_SUCCESS || fail("modify " + dn, rc);
}

// Keeps the values already present. The server refuses a value that the attribute already has, and
// the call then returns false.
bool Directory::add_values(const std::string &dn, const std::string &attribute,
                           const std::vector<std::string> &values) {
    if (ld_ == nullptr) return false;
    Attributes change = {{attribute, values}};
    Mods mods(LDAP_MOD_ADD, change);
    int rc = ldap_modify_ext_s(ld_, dn.c_str(), mods.get(), nullptr, nullptr);
    return rc == LDAP_SUCCESS || fail("modify " + dn, rc);
}

// Deletes an entry with everything below it. An entry that does not exist gives an empty search
// and counts as success, which remove_user needs for users without a holder.
bool Directory::remove_tree(const std::string &dn) {
    if (ld_ == nullptr) return false;
    // The subtree search includes the entry itself, which has the fewest commas and is therefore
    // deleted last.
    std::vector<std::string> below = search(dn, "(objectClass=*)");
    /* Deepest first: a DN with more commas is below one with fewer. */
    std::vector<std::pair<size_t, std::string>> order;
    for (const std::string &each : below) {
        // LDAP deletes only entries without children, so depth decides the order:
        // "ou=users,ou=d,dc=x" has 2 commas and goes before "ou=d,dc=x" with 1.
        size_t depth = 0;
        for (char c : each) depth += c == ',' ? 1 : 0;
        order.emplace_back(depth, each);
    }
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &each : order) {
        int rc = ldap_delete_ext_s(ld_, each.second.c_str(), nullptr, nullptr);
        // Stops at the first failure; entries deleted up to then stay deleted.
        if (rc != LDAP_SUCCESS) return fail("delete " + each.second, rc);
    }
    return true;
}

// Uses the password modify operation instead of writing userPassword, which leaves the stored form
// to the server. No old password is given, since the connection is bound as root.
bool Directory::set_password(const std::string &dn, const std::string &password) {
    if (ld_ == nullptr) return false;
    struct berval identity = as_berval(dn);
    struct berval secret = as_berval(password);
    // The server fills this in only when it chooses a password itself; it is freed in case that
    // happens.
    struct berval generated = {0, nullptr};
    int rc = ldap_passwd_s(ld_, &identity, nullptr, &secret, &generated, nullptr, nullptr);
    if (generated.bv_val != nullptr) ber_memfree(generated.bv_val);
    return rc == LDAP_SUCCESS || fail("set the password of " + dn, rc);
}

// Reads one attribute of exactly one entry. A missing entry and a missing attribute both give an
// empty list, but the missing entry also leaves a message in error_.
std::vector<std::string> Directory::values(const std::string &dn, const std::string &attribute) {
    std::vector<std::string> out;
    if (ld_ == nullptr) return out;
    const char *attributes[] = {attribute.c_str(), nullptr};
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char **>(attributes), 0, nullptr, nullptr, nullptr, 0,
                               &result);
    if (rc == LDAP_SUCCESS) {
        LDAPMessage *entry = ldap_first_entry(ld_, result);
        struct berval **found =
            entry != nullptr ? ldap_get_values_len(ld_, entry, attribute.c_str()) : nullptr;
        // The list is null when there is no entry or no such attribute, and otherwise ends with a
        // null pointer. Copying by length keeps zero bytes in a value.
        for (size_t i = 0; found != nullptr && found[i] != nullptr; ++i) {
            out.emplace_back(found[i]->bv_val, found[i]->bv_len);
        }
        ldap_value_free_len(found);
    } else {
        fail("read " + dn, rc);
    }
    // Runs on the error path as well, because a failed search can still hand back a result.
    ldap_msgfree(result);
    return out;
}

// Returns the DNs of all matching entries at or below the base, the base itself included.
std::vector<std::string> Directory::search(const std::string &base, const std::string &filter) {
    std::vector<std::string> out;
    if (ld_ == nullptr) return out;
    // Asks the server for no attributes, since only the DNs are used.
    const char *attributes[] = {LDAP_NO_ATTRS, nullptr};
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                               const_cast<char **>(attributes), 0, nullptr, nullptr, nullptr, 0,
                               &result);
    if (rc == LDAP_SUCCESS) {
        for (LDAPMessage *entry = ldap_first_entry(ld_, result); entry != nullptr;
             entry = ldap_next_entry(ld_, entry)) {
            // libldap allocates this text, so it is copied into the list and then freed.
            char *dn = ldap_get_dn(ld_, entry);
            if (dn != nullptr) out.emplace_back(dn);
            ldap_memfree(dn);
        }
    } else if (rc != LDAP_NO_SUCH_OBJECT) {
        // A missing base is not recorded as an error, because it simply means that nothing is
        // there.
        fail("search " + base + " for " + filter, rc);
    }
    ldap_msgfree(result);
    return out;
}

// Binds on a connection of its own, since a bind changes the identity of the connection it runs on
// and ld_ has to stay bound as root.
bool Directory::can_bind(const std::string &dn, const std::string &password) {
    LDAP *ld = connect(server_.server_uri(), &error_);
    if (ld == nullptr) return false;
    int rc = 0;
    bool ok = simple_bind(ld, dn, password, &rc);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return ok;
}

// Escapes a value for use in a DN. Bytes other than ASCII letters, digits and the hyphen become a
// backslash and two hex digits, so "a b" turns into "a\20b" and a comma cannot end the RDN early.
std::string Directory::escape(const std::string &value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char byte : value) {
        unsigned char c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '\\';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string Directory::domain_dn(const std::string &domain) {
    return "ou=" + escape(domain) + "," + kSuffix;
}

std::string Directory::admin_dn(const std::string &domain, const std::string &admin) {
    return "cn=" + escape(admin) + ",ou=admins," + domain_dn(domain);
}

namespace {
// Written to pwdAccountLockedTime to lock a user. user_valid looks only at whether the attribute
// is present, not at this value.
constexpr char kLocked[] = "000001010000Z";
std::string under_suffix(const char *ou) { return std::string("ou=") + ou + "," + kSuffix; }
} /* namespace */

// The shared layout ignores the domain, so a user name has to be unique across the whole directory
// there.
std::string Directory::user_parent(const std::string &domain) const {
    return people_ ? under_suffix("people") : "ou=users," + domain_dn(domain);
}

std::string Directory::group_dn(const std::string &domain, const std::string &group) const {
    return "cn=" + escape(group) + "," +
           (people_ ? under_suffix("groups") : "ou=groups," + domain_dn(domain));
}

std::string Directory::layout_admin_dn(const std::string &domain, const std::string &admin) const {
    return people_ ? "cn=" + escape(admin) + "," + under_suffix("services")
                   : admin_dn(domain, admin);
}

// One holder per user name, used only in the shared layout as the parent of that user's
// credentials.
std::string Directory::holder_dn(const std::string &user) {
    return "cn=" + escape(user) + "," + under_suffix("credentials");
}

// Has to come before the other add methods, because LDAP refuses an entry whose parent does not
// exist.
bool Directory::add_base() {
    return add(
        kSuffix,
        {{"objectClass", {"dcObject", "organization"}}, {"dc", {"example"}}, {"o", {"Example"}}});
}

// Creates the branches that later calls put entries into, and then the administrator. In the
// shared layout the branches do not depend on the domain, so a second call fails on entries that
// already exist.
bool Directory::add_domain(const std::string &domain, const std::string &admin,
                           const std::string &password) {
    if (people_) {
        for (const char *part : {"people", "groups", "services", "credentials", "policies"}) {
            if (!add(under_suffix(part),
                     {{"objectClass", {"organizationalUnit"}}, {"ou", {part}}})) {
                return false;
            }
        }
        // pwdLockout turns on locking, which the pwdAccountLockedTime values written for invalid
        // users depend on.
        return add(kPolicyDn, {{"objectClass", {"organizationalRole", "pwdPolicy"}},
                               {"cn", {"default"}},
                               {"pwdAttribute", {"userPassword"}},
                               {"pwdLockout", {"TRUE"}}}) &&
               add_admin(domain, admin, password);
    }
    std::string dn = domain_dn(domain);
    // The domain entry comes first, since the three branches below are its children.
    if (!add(dn, {{"objectClass", {"organizationalUnit"}}, {"ou", {domain}}})) return false;
    for (const char *part : {"admins", "users", "groups"}) {
        if (!add(std::string("ou=") + part + "," + dn,
                 {{"objectClass", {"organizationalUnit"}}, {"ou", {part}}})) {
            return false;
        }
    }
    return add_admin(domain, admin, password);
}

// The entry has to exist before its password can be set. If the second step fails, the entry stays
// without a password.
bool Directory::add_admin(const std::string &domain, const std::string &admin,
                          const std::string &password) {
    std::string dn = layout_admin_dn(domain, admin);
    return add(dn, {{"objectClass", {"person"}}, {"cn", {admin}}, {"sn", {"administrator"}}}) &&
           set_password(dn, password);
}

// A null password creates the user without one. Where the account state is stored depends on the
// layout: a flag in the entry itself, or a lock written afterwards.
bool Directory::add_user(const std::string &domain, const std::string &name, const char *password,
                         bool valid) {
    std::string rdn = "uid=" + escape(name);
    // Escaping triples the length of a byte, so a name of 70 spaces gives 4 + 210 = 214 characters
    // and exceeds the limit. The RDN then becomes a numbered one, while uid keeps the full name
    // and searches still find the user.
    if (rdn.size() > kMaxRdn) rdn = "cn=user-" + std::to_string(++serial_);
    std::string dn = rdn + "," + user_parent(domain);
    Attributes attributes = {
        {"objectClass", {"inetOrgPerson"}}, {"uid", {name}}, {"cn", {name}}, {"sn", {name}}};
    if (people_) {
        /* The password policy lifts a lock when the password changes: the
         * lock comes after the password. */
        if (!add(dn, attributes)) return false;
        // Remembered as soon as the entry exists, so that user_dn knows it even if setting the
        // password or the lock fails.
        users_[{domain, name}] = dn;
        return (password == nullptr || set_password(dn, password)) &&
               (valid || replace(dn, "pwdAccountLockedTime", {kLocked}));
    } else {
        // Depends on objectClass being the first attribute in the list above.
        attributes[0].second.push_back("tavrelAccount");
        attributes.push_back({"tavrelAccountValid", {valid ? "TRUE" : "FALSE"}});
    }
    if (!add(dn, attributes)) return false;
    users_[{domain, name}] = dn;
    return password == nullptr || set_password(dn, password);
}

// Returns false for an unknown user. The credentials go together with the user in both layouts.
bool Directory::remove_user(const std::string &domain, const std::string &name) {
    std::string dn = user_dn(domain, name);
    if (dn.empty()) return false;
    // Forgotten before the deletion, so that user_dn asks the server again even if the deletion
    // stops halfway.
    users_.erase({domain, name});
    // In this layout the credentials are below the holder and not below the user, so deleting the
    // user's own tree would leave them behind.
    if (people_ && !remove_tree(holder_dn(name))) return false;
    return remove_tree(dn);
}

bool Directory::set_user_valid(const std::string &domain, const std::string &name, bool valid) {
    std::string dn = user_dn(domain, name);
    if (people_) {
        // A valid user has no lock attribute at all, so the empty list removes it, and an invalid
        // user gets the fixed lock value.
        return !dn.empty() &&
               replace(dn, "pwdAccountLockedTime",
                       valid ? std::vector<std::string>{} : std::vector<std::string>{kLocked});
    }
    return !dn.empty() && replace(dn, "tavrelAccountValid", {valid ? "TRUE" : "FALSE"});
}

bool Directory::add_group(const std::string &domain, const std::string &group) {
    /* groupOfNames must have a member: the empty DN stands for none. */
    if (people_) {
        return add(
            group_dn(domain, group),
            {{"objectClass", {"groupOfUniqueNames"}}, {"cn", {group}}, {"uniqueMember", {""}}});
    }
    return add(group_dn(domain, group),
               {{"objectClass", {"groupOfNames"}}, {"cn", {group}}, {"member", {""}}});
}

// Groups list their members by DN, so the user has to be known or found first; an unknown user
// gives false without a change.
bool Directory::add_member(const std::string &domain, const std::string &group,
                           const std::string &user) {
    std::string dn = user_dn(domain, user);
    return !dn.empty() &&
           add_values(group_dn(domain, group), people_ ? "uniqueMember" : "member", {dn});
}

// The RDN combines id and type, so one user can have the same id with several types. Id "a b" with
// type 0 gives "tavrelResourceId=a\20b+tavrelResourceType=0". An RDN that is too long becomes a
// numbered description.
std::string Directory::credential_dn(const std::string &user_dn, const std::string &resource_id,
                                     int type) {
    std::string rdn =
        "tavrelResourceId=" + escape(resource_id) + "+tavrelResourceType=" + std::to_string(type);
    if (rdn.size() > kMaxRdn) rdn = "description=credential-" + std::to_string(++serial_);
    return rdn + "," + user_dn;
}

// Updates the credential with this id and type if the user has one, and otherwise creates it. An
// empty user or password is stored as a missing attribute on both paths.
bool Directory::set_credential(const std::string &domain, const std::string &user,
                               const std::string &resource_id, int type,
                               const std::string &sso_user, const std::string &sso_password) {
    std::string owner = user_dn(domain, user);
    if (owner.empty()) return false;
    // Two filter clauses without the surrounding "and", which each of the searches below supplies.
    // Searching by attribute also finds credentials whose RDN is a numbered description.
    std::string wanted = "(tavrelResourceId=" + filter_escape(resource_id) +
                         ")(tavrelResourceType=" + std::to_string(type) + ")";
    std::vector<std::string> existing =
        people_ ? search(under_suffix("credentials"),
                         "(&(objectClass=tavrelCredential)(tavrelCredentialOwner=" +
                             filter_escape(owner) + ")" + wanted + ")")
                : search(owner, "(&(objectClass=tavrelCredential)" + wanted + ")");
    if (!existing.empty()) {
        // These are two separate changes; if the second one fails, the new user name is already
        // stored.
        return replace(existing[0], "tavrelStoredUser",
                       sso_user.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{sso_user}) &&
               replace(existing[0], "tavrelStoredPassword",
                       sso_password.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{sso_password});
    }
    std::string parent = owner;
    if (people_) {
        parent = holder_dn(user);
        // The holder is created with the user's first credential. Checking for a missing one
        // leaves a message in error_ although nothing failed, so error_ means something only after
        // a call that reported failure.
        if (values(parent, "cn").empty() &&
            !add(parent, {{"objectClass", {"tavrelCredentialHolder"}},
                          {"cn", {user}},
                          {"tavrelCredentialOwner", {owner}}})) {
            return false;
        }
    }
    std::string dn = credential_dn(parent, resource_id, type);
    Attributes attributes = {{"objectClass", {"tavrelCredential"}},
                             {"tavrelResourceId", {resource_id}},
                             {"tavrelResourceType", {std::to_string(type)}}};
    if (people_) attributes.push_back({"tavrelCredentialOwner", {owner}});
    // "description=" has 12 characters, and the generated text has no comma, so the first comma
    // ends it: "description=credential-7,uid=..." yields "credential-7".
    if (dn.compare(0, 12, "description=") == 0) {
        attributes.push_back({"description", {dn.substr(12, dn.find(',') - 12)}});
    }
    if (!sso_user.empty()) attributes.push_back({"tavrelStoredUser", {sso_user}});
    if (!sso_password.empty()) attributes.push_back({"tavrelStoredPassword", {sso_password}});
    return add(dn, attributes);
}

// Gives id, stored user and stored password for each credential. The type is left out, and so is
// any difference between an empty and a missing text.
std::vector<std::vector<std::string>> Directory::credentials(const std::string &domain,
                                                             const std::string &user) {
    std::vector<std::vector<std::string>> out;
    std::string owner = user_dn(domain, user);
    if (owner.empty()) return out;
    for (const std::string &dn : credential_dns(owner)) {
        auto first = [&](const char *attribute) {
            std::vector<std::string> found = values(dn, attribute);
            return found.empty() ? std::string() : found[0];
        };
        out.push_back(
            {first("tavrelResourceId"), first("tavrelStoredUser"), first("tavrelStoredPassword")});
    }
    return out;
}

// With the shared layout ownership is an attribute to filter on; otherwise it follows from the
// position below the user.
std::vector<std::string> Directory::credential_dns(const std::string &owner) {
    if (!people_) return search(owner, "(objectClass=tavrelCredential)");
    return search(
        under_suffix("credentials"),
        "(&(objectClass=tavrelCredential)(tavrelCredentialOwner=" + filter_escape(owner) + "))");
}

// Returns 1 for valid, 0 for not valid and -1 for an unknown user.
int Directory::user_valid(const std::string &domain, const std::string &name) {
    std::string dn = user_dn(domain, name);
    if (dn.empty()) return -1;
    if (people_) return values(dn, "pwdAccountLockedTime").empty() ? 1 : 0;
    std::vector<std::string> valid = values(dn, "tavrelAccountValid");
    // The comparison binds first, then the "or", then the choice: a missing flag counts as valid,
    // just like TRUE.
    return valid.empty() || valid[0] == "TRUE" ? 1 : 0;
}

// A remembered DN is returned without asking the server. A DN found by searching is not
// remembered, so the next call searches again.
std::string Directory::user_dn(const std::string &domain, const std::string &name) {
    auto known = users_.find({domain, name});
    if (known != users_.end()) return known->second;
    /* Users made by the library under test or by an LDIF file. */
    std::string base = people_ ? under_suffix("people") : domain_dn(domain);
    for (const std::string &dn :
         search(base, "(&(objectClass=inetOrgPerson)(uid=" + filter_escape(name) + "))")) {
        std::vector<std::string> uids = values(dn, "uid");
        // The server compares uid without regard to case, so a search for "alice" can also return
        // "Alice". The exact comparison picks the right entry.
        for (const std::string &uid : uids) {
            if (uid == name) return dn;
        }
    }
    // The empty text means not found, and callers test for it before using the DN.
    return "";
}

// Counts what the server holds, including users that were not added through this object. The
// shared layout counts all domains together, and a failed search gives 0.
size_t Directory::user_count(const std::string &domain) {
    return search(people_ ? under_suffix("people") : domain_dn(domain),
                  "(objectClass=inetOrgPerson)")
        .size();
}

} /* namespace ldaptest */
