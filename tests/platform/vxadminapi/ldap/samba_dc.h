/* A private Samba Active Directory domain controller for one test program.
 *
 * start() provisions the domain SAMDOM.EXAMPLE.COM (DC=samdom,DC=example,
 * DC=com) into a folder of its own under $TMPDIR with samba-tool, the DC
 * being dc1.samdom.example.com on kAddress; optionally adds `bulk_users`
 * users and one group holding them all with ldbadd on the local sam.ldb;
 * sets the password and lockout policy; runs /usr/sbin/samba in the
 * foreground as a child (its LDAP server, and its KDC when asked for)
 * until an ldaps:// simple bind
 * as Administrator works (at most 60 s); and optionally loads the project's
 * active-directory-schema.ldif over ldaps. The Administrator's password is
 * random, kept in memory and handed to the tools through private files
 * only. stop() ends the server (SIGTERM, SIGKILL after 10 s); the destructor
 * stops it and removes the folder.
 *
 * The DC listens on kAddress port 636 with a certificate for kHost: the
 * process must have entered a private network first, with
 * tavrel_test::enter_private_network(adtest::hosts()), so that the name and
 * the address are its own. samba inherits that namespace and ends with the
 * thread that started it (PR_SET_PDEATHSIG).
 *
 * The helpers change the directory as Administrator over ldaps (one
 * connection kept open) or through samba-tool on the local sam.ldb. Each
 * returns false and sets error() on failure; none may be called from two
 * threads at once. No gtest in here. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

typedef struct ldap LDAP;

namespace adtest {

inline constexpr char kHost[] = "dc1.samdom.example.com";
inline constexpr char kAddress[] = "127.0.0.2";
inline constexpr char kRealm[] = "samdom.example.com";
inline constexpr char kBaseDn[] = "DC=samdom,DC=example,DC=com";
inline constexpr char kUsersDn[] = "CN=Users,DC=samdom,DC=example,DC=com";
inline constexpr char kBulkDn[] = "OU=Bulk,DC=samdom,DC=example,DC=com";

/* userAccountControl and msDS-User-Account-Control-Computed bits. */
inline constexpr unsigned kAccountDisable = 0x2;
inline constexpr unsigned kLockout = 0x10;
inline constexpr unsigned kNormalAccount = 0x200;

/* The pairs for tavrel_test::enter_private_network. */
std::vector<std::pair<std::string, std::string>> hosts();

/* True when samba, samba-tool, ldbadd and the provisioning data are
 * installed; otherwise false with the reason (and the packages) in *why. */
bool samba_available(std::string *why);

struct PasswordPolicy {
    bool complexity = true;
    int history_length = 24;
    int min_length = 7;
    int min_age_days = 0;
    int lockout_threshold = 3; /* wrong passwords; 0: never locks */
};

struct SambaOptions {
    /* Users bulk0000..bulk<N-1> (disabled, no password) in kBulkDn, all
     * members of the group `bulk_group` there. */
    int bulk_users = 0;
    std::string bulk_group = "bulk-all";
    /* Loads platform/vxadminapi/ldap/schema/active-directory-schema.ldif. */
    bool schema = false;
    /* Also runs Samba's KDC (server services "ldap kdc"), on kAddress port
     * 88, for Kerberos binds, and gives the DC its ldap/kHost service
     * principal; off, only the LDAP server runs. */
    bool kdc = false;
    /* "ldap server require strong auth" when not empty. Samba's default
     * (yes) refuses a SASL bind without signing or sealing even inside
     * TLS, and signing or sealing inside TLS too, so no SASL bind works
     * over ldaps; allow_sasl_over_tls takes it there, as Windows does. */
    std::string require_strong_auth;
    PasswordPolicy policy;
};

/* One entry as read back: attribute name (as the server spells it) to
 * values. */
using Entry = std::map<std::string, std::vector<std::string>>;

class SambaDc {
  public:
    SambaDc() = default;
    ~SambaDc();
    SambaDc(const SambaDc &) = delete;
    SambaDc &operator=(const SambaDc &) = delete;

    bool start(const SambaOptions &options = SambaOptions());
    bool stop();

    bool running() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    const std::string &folder() const { return folder_; }

    /* ldaps://dc1.samdom.example.com/DC=samdom,DC=example,DC=com */
    std::string url() const;
    /* ldaps://dc1.samdom.example.com, for the client library. */
    std::string server_uri() const;
    std::string ca_file() const { return folder_ + "/private/tls/ca.pem"; }
    std::string base_dn() const { return kBaseDn; }
    std::string admin_dn() const { return std::string("CN=Administrator,") + kUsersDn; }
    std::string admin_upn() const { return std::string("Administrator@") + kRealm; }
    const std::string &admin_password() const { return admin_password_; }
    /* The folder's samba output, the last 3000 bytes. */
    std::string log_tail() const;

    /* A new connection over ldaps with the CA, bound as `who` (a DN or a
     * UPN); the LDAP result code of the bind, with the server's diagnostic
     * in *diagnostic when given. *ld is set only on LDAP_SUCCESS (the
     * caller unbinds it). */
    int bind(const std::string &who, const std::string &password, LDAP **ld,
             std::string *diagnostic = nullptr);
    /* The kept Administrator connection (made again when it broke). */
    LDAP *admin();

    /* ---- test data */
    /* A user `name` (sAMAccountName, cn and userPrincipalName name@realm)
     * with `password`, enabled, in `container` (empty: CN=Users). */
    bool add_user(const std::string &name, const std::string &password,
                  const std::string &container = "", std::string *dn = nullptr);
    bool add_group(const std::string &name, const std::string &container = "",
                   std::string *dn = nullptr);
    bool add_member(const std::string &group_dn, const std::string &member_dn);
    /* CN=name,parent (empty: the base DN), objectClass container. */
    bool add_container(const std::string &name, const std::string &parent = "",
                       std::string *dn = nullptr);
    /* Flips ACCOUNTDISABLE only. */
    bool set_enabled(const std::string &dn, bool enabled);
    /* Replaces one attribute's values. */
    bool replace(const std::string &dn, const std::string &attribute,
                 const std::vector<std::string> &values);
    /* accountExpires, in 100 ns since 1601 (0 or 0x7FFFFFFFFFFFFFFF: never). */
    bool set_account_expires(const std::string &dn, int64_t value);
    /* An administrator's reset of unicodePwd; the LDAP result and the
     * diagnostic of the modify. */
    int reset_password(const std::string &dn, const std::string &password,
                       std::string *diagnostic = nullptr);
    /* Binds as `who` with a wrong password until the lockout threshold. */
    bool lock_out(const std::string &who);
    /* The entry's attributes (all when `attributes` is empty) by a base
     * search as Administrator. */
    bool read(const std::string &dn, const std::vector<std::string> &attributes, Entry *entry);
    /* The first value of one attribute of an entry ("" when it has none). */
    std::string value(const std::string &dn, const std::string &attribute);
    /* The entry's objectSid as text (S-1-5-21-...), "" on failure. */
    std::string sid(const std::string &dn);
    /* Adds one ACE in SDDL form, e.g. "(A;CI;GA;;;S-1-5-...)", to the
     * entry's security descriptor (samba-tool dsacl set on sam.ldb; Samba
     * passes inheritable ACEs on to the entries below). */
    bool add_ace(const std::string &dn, const std::string &ace);
    /* The domain's password and lockout policy, through samba-tool. */
    bool set_policy(const PasswordPolicy &policy);
    /* The keys of `principal` (e.g. "svc@SAMDOM.EXAMPLE.COM") in a new
     * keytab at `path`, mode 0600 (samba-tool domain exportkeytab on the
     * DC's sam.ldb). */
    bool export_keytab(const std::string &principal, const std::string &path);

  private:
    bool fail(const std::string &why);
    bool provision();
    bool load_bulk();
    bool add_ldap_principal();
    bool set_admin_password();
    bool spawn_and_wait();
    bool load_schema();
    bool check_certificate();
    bool run_tool(const std::vector<std::string> &arguments, const std::string &log_name);

    std::string folder_;
    std::string error_;
    std::string admin_password_;
    SambaOptions options_;
    LDAP *admin_ld_ = nullptr;
    pid_t pid_ = -1;
};

/* Text of an LDAP value for unicodePwd: the password in double quotes,
 * UTF-16LE (ASCII and UTF-8 input; false on bad UTF-8). */
bool unicode_pwd(const std::string &password, std::string *value);

} /* namespace adtest */
