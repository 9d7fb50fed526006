/*
 * registry-admin export (export_ldif.h): reads one domain through the store
 * and writes it as LDIF (RFC 2849). A value that LDIF cannot hold as plain
 * text (a leading space, colon or '<', a trailing space, a byte outside
 * printable ASCII) is written base64-encoded, DNs included. Comments carry
 * their texts escaped (command_support.h), so that no name or --base can
 * start a line of its own.
 *
 * Before anything is written, every name that goes into a DN or a value is
 * checked against what a directory takes (fit_for_directory below); what
 * cannot be carried fails the export with the whole list, unless --skip
 * names it, and nothing is written.
 */
#include "export_ldif.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "command_support.h"
#include "export_checks.h"
#include "export_mapping.h"
#include "ldap_text.h"
#include "registry_store.h"

namespace registry_admin {
namespace {

// Turns one registry domain into a single LDIF text and writes it out at the end. export_ldif
// settles the layout, loads the domain into a Domain through read_domain, then judges names and
// DNs with unfit and Verdicts::keep, which gathers refusals and items left out. What is left out
// is removed from the Domain, or flagged in the case of a credential, so the writing part needs no
// further checks of names. Only when nothing was refused is the text built in an Ldif and passed
// to write_output. Checks and writing share the same DN helpers and must go on doing so.
struct StoreCloser {
    void operator()(regstore *store) const { regstore_close(store); }
};
using Store = std::unique_ptr<regstore, StoreCloser>;

/* --------------------------------------------------------------- LDIF */

bool safe_text(const std::string &value) {
    // Settled first because back() is undefined on an empty string. An empty value counts as plain
    // text, which the empty member DN of a group without members relies on.
    if (value.empty()) return true;
    unsigned char first = static_cast<unsigned char>(value[0]);
    // Read back as plain text, a leading space would be lost, a leading ':' would announce base64
    // and a leading '<' a URL, so such values take the encoded form.
    if (first == ' ' || first == ':' || first == '<' || value.back() == ' ') return false;
    for (char byte : value) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

/* Collects the LDIF text; wiped when it goes, as it holds stored passwords. */
struct Ldif {
    std::string text;
    ~Ldif() { OPENSSL_cleanse(&text[0], text.size()); }

    void line(const std::string &attribute, const std::string &value) {
        if (safe_text(value)) {
            text += attribute + ": " + value + "\n";
            return;
        }
        // Four characters for each started group of three bytes, plus one for the terminator that
        // EVP_EncodeBlock writes. The value "a b " has 4 bytes: 4 * (6 / 3) + 1 = 9. The call
        // returns 8, without the terminator, and the resize leaves YSBiIA==.
        std::string encoded(4 * ((value.size() + 2) / 3) + 1, '\0');
        int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&encoded[0]),
                                     reinterpret_cast<const unsigned char *>(value.data()),
                                     static_cast<int>(value.size()));
        encoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
        text += attribute + ":: " + encoded + "\n";
        // The value may be a stored password, and base64 hides nothing, so this copy is wiped too.
        OPENSSL_cleanse(&encoded[0], encoded.size());
    }
    void comment(const std::string &words) {
        text += words.empty() ? "#\n" : "# " + escaped(words) + "\n";
    }
    void end_entry() { text += "\n"; }
};

std::string dn_value(const std::string &value) {
    char *escaped = vxadmin::ldap_dn_value(value.c_str());
    std::string result = escaped != nullptr ? escaped : "";
    free(escaped);
    return result;
}

/* --------------------------------------------------------------- reading */

struct Credential {
    std::string resource_id;
    int type;
    std::string sso_user;
    std::string sso_password;
    bool left_out; /* by --skip: kept in place (and wiped), so no password is moved */
};

struct User {
    std::string name;
    bool valid;
    bool has_password;
    std::vector<Credential> credentials;
};

struct Domain {
    std::vector<std::string> admins;
    std::vector<User> users;
    std::vector<std::string> groups;
    std::map<std::string, std::vector<std::string>> members; /* group -> user names */
    // Runs however export_ldif returns, also when reading stopped half way. Credentials wiped
    // earlier keep their length, so wiping them again does no harm.
    ~Domain() {
        for (User &user : users) {
            for (Credential &credential : user.credentials) {
                OPENSSL_cleanse(&credential.sso_password[0], credential.sso_password.size());
            }
        }
    }
};

std::vector<std::string> take_names(char **names, size_t count) {
    // Copies the names, then frees the array: the caller must neither read nor free `names`
    // afterwards. With a count of 0 the range is empty, even for a null pointer.
    std::vector<std::string> list(names, names + count);
    regstore_free_names(names, count);
    return list;
}

// Loads administrators, groups and users first, then the memberships and credentials of one user
// at a time. On failure it returns the exit status from finish and leaves `out` partly filled, so
// the caller must stop there.
int read_domain(regstore *store, const std::string &domain, Domain *out) {
    const char *d = domain.c_str();
    char *error = nullptr;
    char **names = nullptr;
    size_t count = 0;
    int status = regstore_list_admins(store, d, &names, &count, &error);
    if (status != REGSTORE_OK) return finish(status, error);
    out->admins = take_names(names, count);

    status = regstore_list_groups(store, d, &names, &count, &error);
    if (status != REGSTORE_OK) return finish(status, error);
    out->groups = take_names(names, count);

    regstore_user *users = nullptr;
    size_t user_count = 0;
    status = regstore_list_users(store, d, &users, &user_count, &error);
    if (status != REGSTORE_OK) return finish(status, error);
    for (size_t i = 0; i < user_count; ++i) {
        out->users.push_back({users[i].name, users[i].valid != 0, users[i].has_password != 0, {}});
    }
    regstore_free_users(users, user_count);

    for (User &user : out->users) {
        status = regstore_list_memberships(store, d, user.name.c_str(), &names, &count, &error);
        if (status != REGSTORE_OK) return finish(status, error);
        // The store answers by user but the LDIF lists members by group, so the relation is turned
        // round here: a user in ops and staff is added to both lists. Members therefore stand in
        // the order of the users, and a group without members gets no key.
        for (const std::string &group : take_names(names, count)) {
            out->members[group].push_back(user.name);
        }
        regstore_credential *list = nullptr;
        status = regstore_list_credentials(store, d, user.name.c_str(), &list, &count, &error);
        if (status != REGSTORE_OK) return finish(status, error);
        for (size_t i = 0; i < count; ++i) {
            user.credentials.push_back({list[i].resource_id, list[i].resource_type,
                                        list[i].sso_user, list[i].sso_password, false});
        }
        regstore_free_credentials(list, count);
    }
    return kExitOk;
}

/* --------------------------------------------------------------- writing */

/* The header: what the file is, and the passwords that stay behind. */
void write_header(Ldif *ldif, const std::string &domain, const ExportLayout &layout,
                  const std::vector<std::string> &need_password) {
    ldif->comment("Registry domain '" + domain + "', exported by registry-admin for " +
                  (layout.mapped ? std::string("a mapped directory layout")
                                 : std::string("the default directory layout")) +
                  ".");
    ldif->comment("It holds the stored credential passwords as given: keep it private.");
    ldif->comment("");
    ldif->comment("Registry passwords of users and administrators are kept only as salted");
    ldif->comment("hashes, which a directory cannot check: none is carried over. Give each of");
    ldif->comment("these a new password with the password-modify operation, e.g.");
    ldif->comment("  ldappasswd -x -D <DN allowed to> -W -S <DN below>");
    if (need_password.empty()) ldif->comment("  (nobody)");
    for (const std::string &dn : need_password) ldif->comment("  " + dn);
    if (layout.mapping->lockout == vxadmin::directory::Lockout::kPpolicy) {
        ldif->comment("");
        ldif->comment("Suspended users carry the password policy's lock, which the policy");
        ldif->comment("lifts when a password is set: set users' passwords with");
        ldif->comment("  registry-admin --admin <id> user set-password <name>");
        ldif->comment("which puts the lock back, or lock them again after ldappasswd.");
    }
    if (layout.mapped) {
        ldif->comment("");
        ldif->comment("Mapped layout: these entries must exist already, as must the");
        ldif->comment("administrators' entries (not written here):");
        ldif->comment("  " + layout.domain_dn);
        ldif->comment("  " + layout.user_parent);
        ldif->comment("  " + layout.group_parent);
        if (!layout.credential_base.empty()) ldif->comment("  " + layout.credential_base);
    }
    ldif->text += "\n";
}

void organizational_unit(Ldif *ldif, const std::string &dn, const std::string &name) {
    ldif->line("dn", dn);
    ldif->line("objectClass", "organizationalUnit");
    ldif->line("ou", name);
    ldif->end_entry();
}

/* Writes `text` to the output: standard output, or a new 0600 file. */
int write_output(const Request &request, const std::string &text) {
    int fd = STDOUT_FILENO;
    if (!request.output.empty()) {
        // O_EXCL refuses a file that exists already, so no earlier export is overwritten, and 0600
        // keeps the passwords to the owner from the moment the file appears. It also means that
        // the file unlinked after a failure is one this call made.
        fd = open(request.output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0600);
        if (fd < 0) {
            return complain("cannot create " + request.output + ": " + strerror(errno) +
                            (errno == EEXIST ? " (the export makes a new file)" : ""));
        }
    }
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so `done` moves on by what it took. An interrupted
        // call is repeated; 0 or another error ends the loop with `done` short of the size.
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    bool ok = done == text.size();
    // close can report a write error that came late, so its failure counts as well. Standard
    // output is left open.
    if (fd != STDOUT_FILENO && close(fd) != 0) ok = false;
    if (!ok) {
        // A cut-off file could pass for a whole export, so it is removed. What has already gone to
        // standard output cannot be taken back.
        if (!request.output.empty()) unlink(request.output.c_str());
        return complain("cannot write the LDIF");
    }
    return kExitOk;
}

/* The DN of a credential entry below `parent`: the one the checks judge and
 * the one written. */
std::string credential_dn(const Credential &credential, const std::string &parent) {
    // The '+' joins both attributes into one RDN, so the same id can stand below one parent once
    // for each type. The type is a number and needs no escaping.
    return "tavrelResourceId=" + dn_value(credential.resource_id) +
           "+tavrelResourceType=" + std::to_string(credential.type) + "," + parent;
}

/* A credential entry below `parent`; with a credential_base it names its
 * owner too. */
void write_credential(Ldif *ldif, const Credential &credential, const std::string &parent,
                      const std::string &owner) {
    if (credential.left_out) return;
    ldif->line("dn", credential_dn(credential, parent));
    ldif->line("objectClass", "tavrelCredential");
    // The values from the RDN are repeated as attributes, this time without dn_value, because its
    // escaping belongs to DN text only.
    ldif->line("tavrelResourceId", credential.resource_id);
    ldif->line("tavrelResourceType", std::to_string(credential.type));
    // An empty owner means that the entry stands below the user's own, whose DN already tells
    // whose it is.
    if (!owner.empty()) ldif->line("tavrelCredentialOwner", owner);
    /* The directory keeps no empty values: an empty text is left out. */
    if (!credential.sso_user.empty()) ldif->line("tavrelStoredUser", credential.sso_user);
    if (!credential.sso_password.empty()) {
        ldif->line("tavrelStoredPassword", credential.sso_password);
    }
    ldif->end_entry();
}

/* What cannot be carried: each item is kept, left out because --skip names
 * it, or refused, which fails the export with the whole list. */
struct Verdicts {
    const std::vector<std::string> &skip;
    std::vector<bool> skip_used;
    std::vector<std::string> refused;
    std::vector<std::string> left_out;

    explicit Verdicts(const std::vector<std::string> &names)
        : skip(names), skip_used(names.size(), false) {}

    /* True when the item named `name` (shown as `label`) stays; `why` is
     * what unfit gave. --skip matches the name as stored or as shown. */
    bool keep(const std::string &label, const std::string &name, const std::string &why,
              bool skippable = true) {
        if (why.empty()) return true;
        const std::string line = label + ": " + why;
        // Only items that cannot be carried get this far, so --skip with the name of a fit item
        // leaves that item in the export. The first matching entry is marked as used. Items that
        // are not skippable pass the loop by and are refused.
        for (size_t i = 0; skippable && i < skip.size(); ++i) {
            if (skip[i] == name || skip[i] == shown(name)) {
                skip_used[i] = true;
                left_out.push_back(line);
                return false;
            }
        }
        refused.push_back(skippable ? line : line + " (cannot be left out)");
        return false;
    }
};

void wipe_credential(Credential *credential) {
    OPENSSL_cleanse(&credential->sso_password[0], credential->sso_password.size());
}

} /* namespace */

int export_ldif(const Request &request) {
    ExportLayout layout;
    std::string error;
    if (!read_export_layout(request.mapping, &layout, &error)) return complain(error);
    if (request.base.empty()) return complain("export needs --base, the directory's base DN");
    if (!parses_as_dn(request.base)) {
        return complain("--base '" + shown(request.base) +
                        "' is not a DN (RFC 4514 text in UTF-8, without control characters), "
                        "e.g. dc=example,dc=com");
    }
    const std::string path = registry_file(request);
    if (path.empty()) return kExitFailed;
    regstore *opened = nullptr;
    char *store_error = nullptr;
    int status = regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &opened, &store_error);
    if (status != REGSTORE_OK) return finish(status, store_error);
    Store store(opened);

    std::string domain = request.domain;
    if (domain.empty()) {
        char **names = nullptr;
        size_t count = 0;
        status = regstore_list_domains(opened, &names, &count, &store_error);
        if (status != REGSTORE_OK) return finish(status, store_error);
        std::vector<std::string> domains = take_names(names, count);
        if (domains.size() != 1) {
            return complain(domains.empty() ? "the registry has no domain"
                                            : "the registry has several domains: choose one "
                                              "with --domain");
        }
        domain = domains[0];
    }
    // Has to wait until the domain is known, which may have come from the registry itself.
    // `mapping` below refers to what layout holds, so layout must stay in place.
    if (!resolve_export_layout(&layout, domain, request.base, &error)) return complain(error);
    const vxadmin::directory::Mapping &mapping = *layout.mapping;
    const bool ppolicy = mapping.lockout == vxadmin::directory::Lockout::kPpolicy;
    const bool posix = strcasecmp(layout.group_class(), "posixGroup") == 0;
    // The first group rule of the mapping decides, for the whole export, between plain names and
    // DNs as members.
    const bool by_name = mapping.groups[0].kind == vxadmin::directory::MemberKind::kName;
    /* The standard classes need a member: the empty DN stands for none. */
    const bool placeholder = strcasecmp(layout.group_class(), "groupOfNames") == 0 ||
                             strcasecmp(layout.group_class(), "groupOfUniqueNames") == 0;
    Domain data;
    int rc = read_domain(opened, domain, &data);
    if (rc != kExitOk) return rc;
    // 2147483647 is the largest signed 32-bit number. With a base of 10000 and 3 groups the sum is
    // 10003, and 10000 to 10002 are given out. The count is taken before --skip removes any group.
    if (posix && request.gid_base + static_cast<long>(data.groups.size()) > 2147483647L) {
        return complain("--gid-base leaves too few group numbers for the domain's groups");
    }

    // This lambda and the two after it serve the checks and the writing alike, so the DN that was
    // judged is the DN that is written.
    auto user_dn = [&](const std::string &name) {
        return std::string(mapping.user_name) + "=" + dn_value(name) + "," + layout.user_parent;
    };
    auto holder_dn = [&](const std::string &name) {
        return "cn=" + dn_value(name) + "," + layout.credential_base;
    };
    auto group_dn = [&](const std::string &name) {
        return std::string(mapping.group_name) + "=" + dn_value(name) + "," + layout.group_parent;
    };
    // Runs parallel to data.admins: entry i is the DN of administrator i, so one that is dropped
    // must leave both lists. An empty DN means failure, with the reason in `error`.
    std::vector<std::string> admin_dns;
    for (const std::string &admin : data.admins) {
        admin_dns.push_back(export_admin_dn(&layout, admin, domain, request.base, &error));
        if (admin_dns.back().empty()) return complain(error);
    }

    /* Everything checked before anything is written. */
    Verdicts verdicts(request.skip);
    const std::string domain_label = "domain '" + shown(domain) + "'";
    // In the default layout the domain becomes an entry of its own, so its name has to fit an RDN.
    // The other entries hang below it, hence the false: --skip cannot leave it out.
    if (!layout.mapped) {
        verdicts.keep(domain_label, domain, unfit(domain, layout.domain_dn), false);
    }
    for (const std::string *dn :
         {&layout.domain_dn, &layout.user_parent, &layout.group_parent, &layout.credential_base}) {
        if (dn->empty() || parses_as_dn(*dn)) continue;
        verdicts.keep(domain_label, domain, "'" + shown(*dn) + "' is not a DN", false);
    }
    // Counts down so that an erase moves only items already judged: with 3 administrators i is 2,
    // 1, 0. The verdicts are therefore gathered last first.
    for (size_t i = data.admins.size(); i-- > 0;) {
        const std::string &admin = data.admins[i];
        if (verdicts.keep("administrator '" + shown(admin) + "'", admin,
                          unfit(admin, admin_dns[i]))) {
            continue;
        }
        data.admins.erase(data.admins.begin() + static_cast<long>(i));
        admin_dns.erase(admin_dns.begin() + static_cast<long>(i));
    }
    const bool member_uid = by_name && strcasecmp(layout.member_attribute(), "memberUid") == 0;
    std::vector<std::string> left_users;
    for (size_t i = data.users.size(); i-- > 0;) {
        User &user = data.users[i];
        const std::string label = "user '" + shown(user.name) + "'";
        // With uid as the naming attribute, a plain name of 236 bytes makes an RDN of 240 and
        // passes; 237 bytes make 241, more than kMaxRdnBytes.
        std::string why = unfit(user.name, user_dn(user.name));
        // The holder entry names the user again, after "cn=", so a second RDN has to fit. Without
        // credentials no holder is written and the test is not needed.
        if (why.empty() && !layout.credential_base.empty() && !user.credentials.empty()) {
            why = unfit(user.name, holder_dn(user.name));
        }
        if (why.empty() && member_uid && !ascii_only(user.name)) {
            // Only a user who is in some group is written as memberUid, so a name outside ASCII is
            // no obstacle for one without memberships. Groups dropped further down still count
            // here.
            bool member = false;
            for (const auto &group : data.members) {
                for (const std::string &name : group.second) member = member || name == user.name;
            }
            if (member) why = "memberUid, which names a posixGroup's members, takes ASCII only";
        }
        if (!verdicts.keep(label, user.name, why)) {
            left_users.push_back(user.name);
            // ~Domain no longer sees these once the user is erased, so they are wiped first.
            for (Credential &credential : user.credentials) wipe_credential(&credential);
            data.users.erase(data.users.begin() + static_cast<long>(i));
            continue;
        }
        const std::string parent =
            layout.credential_base.empty() ? user_dn(user.name) : holder_dn(user.name);
        for (size_t c = user.credentials.size(); c-- > 0;) {
            Credential &credential = user.credentials[c];
            // The two-part RDN is measured as a whole. For type 1 the fixed text takes 38 bytes,
            // so an id of up to 202 bytes after escaping fits into kMaxRdnBytes.
            const std::string dn = credential_dn(credential, parent);
            if (verdicts.keep("credential '" + shown(credential.resource_id) + "' of " + label,
                              credential.resource_id, unfit(credential.resource_id, dn))) {
                continue;
            }
            wipe_credential(&credential);
            credential.left_out = true;
        }
    }
    for (auto &group : data.members) {
        std::vector<std::string> &members = group.second;
        for (const std::string &gone : left_users) {
            // Without this a group would name a member whose entry is not written. The other
            // members keep their order.
            members.erase(std::remove(members.begin(), members.end(), gone), members.end());
        }
    }
    for (size_t i = data.groups.size(); i-- > 0;) {
        const std::string &group = data.groups[i];
        if (verdicts.keep("group '" + shown(group) + "'", group, unfit(group, group_dn(group)))) {
            continue;
        }
        // Must come before the next line, because `group` refers to the very element erased there.
        data.members.erase(group);
        data.groups.erase(data.groups.begin() + static_cast<long>(i));
    }
    if (!verdicts.refused.empty()) {
        fprintf(stderr,
                "registry-admin: the export cannot carry these into a directory, and wrote "
                "nothing (--skip NAME leaves one out):\n");
        // Read backwards because the loops above ran backwards: groups come first, then users and
        // administrators, in the order they were read, and the domain last.
        for (auto it = verdicts.refused.rbegin(); it != verdicts.refused.rend(); ++it) {
            fprintf(stderr, "  %s\n", it->c_str());
        }
        return kExitFailed;
    }
    for (size_t i = 0; i < request.skip.size(); ++i) {
        // An entry stays unused when it matches nothing, or only items that can be carried. That
        // is worth a warning, and the export goes on.
        if (verdicts.skip_used[i]) continue;
        fprintf(stderr,
                "registry-admin: warning: --skip '%s' names nothing that needs leaving out\n",
                shown(request.skip[i]).c_str());
    }
    std::vector<std::string> need_password = admin_dns;
    // The administrators kept are all listed already; of the users only those with a password in
    // the registry are added.
    for (const User &user : data.users) {
        if (user.has_password) need_password.push_back(user_dn(user.name));
    }

    Ldif ldif;
    write_header(&ldif, domain, layout, need_password);
    if (!layout.mapped) {
        // A directory adds entries in the order of the file and wants a parent before its
        // children, so the units are written ahead of what they hold.
        organizational_unit(&ldif, layout.domain_dn, domain);
        organizational_unit(&ldif, "ou=admins," + layout.domain_dn, "admins");
        for (size_t i = 0; i < data.admins.size(); ++i) {
            ldif.line("dn", admin_dns[i]);
            ldif.line("objectClass", "person");
            ldif.line("cn", data.admins[i]);
            ldif.line("sn", data.admins[i]);
            ldif.end_entry();
        }
        organizational_unit(&ldif, layout.user_parent, "users");
        organizational_unit(&ldif, layout.group_parent, "groups");
    }
    const std::string naming = mapping.user_name;
    for (const User &user : data.users) {
        const std::string dn = user_dn(user.name);
        ldif.line("dn", dn);
        ldif.line("objectClass", mapping.user_class);
        // Without the password policy, validity is an attribute of its own, tavrelAccountValid,
        // and the entry takes this class for it. With the policy a valid user gets neither, and
        // only a suspended one gets the lock.
        if (!ppolicy) ldif.line("objectClass", "tavrelAccount");
        ldif.line(naming, user.name);
        // An LDAP person must have cn and sn. The naming attribute was written just above and must
        // not appear twice; attribute names ignore case, hence strcasecmp.
        if (layout.person() && strcasecmp(naming.c_str(), "cn") != 0) ldif.line("cn", user.name);
        if (layout.person() && strcasecmp(naming.c_str(), "sn") != 0) ldif.line("sn", user.name);
        if (!ppolicy) {
            ldif.line("tavrelAccountValid", user.valid ? "TRUE" : "FALSE");
        } else if (!user.valid) {
            /* Locked for good: a lockout without an end. */
            ldif.line("pwdAccountLockedTime", "000001010000Z");
        }
        ldif.end_entry();
        // all_of is true for an empty list too, so a user without credentials gets no holder
        // entry, just like one whose credentials were all left out.
        if (std::all_of(user.credentials.begin(), user.credentials.end(),
                        [](const Credential &credential) { return credential.left_out; })) {
            continue;
        }
        if (layout.credential_base.empty()) {
            for (const Credential &credential : user.credentials) {
                write_credential(&ldif, credential, dn, "");
            }
            continue;
        }
        /* The user's holder entry, as the library makes it. */
        const std::string holder = holder_dn(user.name);
        ldif.line("dn", holder);
        ldif.line("objectClass", "tavrelCredentialHolder");
        ldif.line("cn", user.name);
        ldif.line("tavrelCredentialOwner", dn);
        ldif.end_entry();
        for (const Credential &credential : user.credentials) {
            write_credential(&ldif, credential, holder, dn);
        }
    }
    const std::string group_naming = mapping.group_name;
    long gid = request.gid_base;
    for (const std::string &group : data.groups) {
        ldif.line("dn", group_dn(group));
        ldif.line("objectClass", layout.group_class());
        ldif.line(group_naming, group);
        if (strcasecmp(group_naming.c_str(), "cn") != 0) ldif.line("cn", group);
        // operator[] adds an empty list for a group that has no key, so groups without members
        // need no test of their own.
        const std::vector<std::string> &members = data.members[group];
        /* Numbered in the file's order of groups, from --gid-base. */
        if (posix) ldif.line("gidNumber", std::to_string(gid++));
        // Skipped users are gone from the lists by now, so a group that --skip emptied gets the
        // placeholder as well.
        if (members.empty() && placeholder && !by_name) ldif.line(layout.member_attribute(), "");
        for (const std::string &member : members) {
            ldif.line(layout.member_attribute(), by_name ? member : user_dn(member));
        }
        ldif.end_entry();
    }

    rc = write_output(request, ldif.text);
    if (rc != kExitOk) return rc;
    // Goes to standard error, and only after the text was written in full, so that standard output
    // carries nothing but LDIF.
    fprintf(stderr,
            "registry-admin: registry passwords are hashed and were not exported; %zu "
            "account(s) need a new password in the directory:\n",
            need_password.size());
    for (const std::string &dn : need_password) fprintf(stderr, "  %s\n", shown(dn).c_str());
    if (!verdicts.left_out.empty()) {
        fprintf(stderr, "registry-admin: left out, as --skip asked:\n");
        for (auto it = verdicts.left_out.rbegin(); it != verdicts.left_out.rend(); ++it) {
            fprintf(stderr, "  %s\n", it->c_str());
        }
    }
    return kExitOk;
}

} /* namespace registry_admin */
