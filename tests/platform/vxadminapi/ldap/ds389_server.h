/* A private 389 Directory Server for one test program.
 *
 * start() runs the package's container entry point (dscontainer -r) as the
 * first process of a new PID and mount namespace: the child builds a root of
 * its own (every top-level entry of the real root bound in, plus tmpfs
 * mounts over /data, /var/lib/dirsrv, /var/log/dirsrv and /run/dirsrv when
 * it exists, and a copy of /etc/dirsrv on a tmpfs over it), then
 * pivot_root()s into it, so the instance that dscontainer creates at its
 * fixed paths lives in memory and nothing outside the namespace is written.
 * The server listens on the fixed ports 3389 (LDAP) and 3636 (LDAPS; also
 * StartTLS on 3389) with a certificate for 127.0.0.1 and localhost issued
 * by a test CA made in memory, which dscontainer imports from /data/tls
 * (ca_file()). The caller
 * must already be in a private network namespace (enter_private_network),
 * as the ports are fixed; start() refuses the machine's own network.
 *
 * The Directory Manager's password is random, held in memory and handed to
 * dscontainer in DS_DM_PASSWORD; dsconf, dsidm and ldapmodify run inside the
 * server's mount namespace and bind over its LDAPI socket as root (autobind
 * to cn=Directory Manager), so no password is on any command line. start()
 * returns once the password binds (about 10 to 15 s) and the backend
 * dc=example,dc=com exists with the entries `dsconf backend create
 * --create-entries` makes (ou=people, ou=groups, ou=services, ...).
 *
 * The server ends with the thread that started it (PR_SET_PDEATHSIG with
 * SIGKILL on the namespace's first process, which takes every process of the
 * namespace with it), so start it from a thread that outlives it. stop()
 * sends SIGTERM, then SIGKILL after 20 s; when it returns no process and no
 * file of the instance is left. Not thread-safe; one object per program (the
 * ports are fixed). No gtest in here. */
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ldap; /* LDAP of <ldap.h> */

namespace dstest {

inline constexpr char kSuffix[] = "dc=example,dc=com";
inline constexpr char kPeople[] = "ou=people,dc=example,dc=com";
inline constexpr char kGroups[] = "ou=groups,dc=example,dc=com";
inline constexpr char kServices[] = "ou=services,dc=example,dc=com";
inline constexpr int kPort = 3389;
inline constexpr int kTlsPort = 3636;

/* Attribute name (as the server spells it) to its values. */
using Entry = std::map<std::string, std::vector<std::string>>;

/* True when dscontainer, ns-slapd, dsconf, dsidm and ldapmodify are there
 * and the process is root; otherwise false with the reason in *why. */
bool ds389_available(std::string *why);

/* The result of an LDAP operation: the result code, and the server's
 * diagnostic message (or the client library's words for a local error). */
struct Outcome {
    int rc = -1;
    std::string message;
    bool ok() const { return rc == 0; }
};

/* How a client connects: plain LDAP on 3389, LDAPS on 3636, or StartTLS on
 * 3389; TLS checks the server's certificate against `ca_file`. */
enum class Transport { kPlain, kLdaps, kStartTls };

class Ds389 {
  public:
    Ds389() = default;
    ~Ds389();
    Ds389(const Ds389 &) = delete;
    Ds389 &operator=(const Ds389 &) = delete;

    /* Each returns false and sets error() on failure. start() is bounded
     * (90 s for the server, 60 s for the backend). */
    bool start();
    bool stop();
    bool running() const { return pid_ > 0; }
    /* After a failed start(): true when the system refused the namespaces
     * or mounts the server needs (a container without CAP_SYS_ADMIN, say),
     * so that a test can skip rather than fail. */
    bool refused() const { return refused_; }
    const std::string &error() const { return error_; }

    /* ldap://127.0.0.1:3389/dc=example,dc=com and ldaps://127.0.0.1:3636/...
     * (the ZNADMIN_REGISTRY forms); server_uri() without the DN. */
    std::string url() const;
    std::string ldaps_url() const;
    std::string server_uri(Transport transport = Transport::kPlain) const;
    /* The test CA's certificate (PEM), readable while the server runs. */
    std::string ca_file() const;
    const std::string &root_dn() const { return root_dn_; }
    const std::string &root_password() const { return root_password_; }

    /* The package's tools against this instance ("localhost"), run inside
     * its mount namespace; dsidm gets -b dc=example,dc=com. Output (stdout
     * and stderr) in *output when given; false (with error()) unless the
     * tool exits with 0. Each is bounded to 60 s. */
    bool dsconf(const std::vector<std::string> &arguments, std::string *output = nullptr);
    bool dsidm(const std::vector<std::string> &arguments, std::string *output = nullptr);
    /* ldapmodify as Directory Manager over LDAPI: `ldif` is LDIF change
     * records (with -a, plain entries are added). */
    bool ldapmodify(const std::string &ldif, bool add = false, std::string *output = nullptr);
    bool load_ldif_file(const std::string &path, bool add = true);
    /* The registry's schema, as shipped for 389 DS
     * (389-directory-server-schema.ldif, a modify of cn=schema). */
    bool load_registry_schema();

    /* Test data, written as Directory Manager. DNs are returned through
     * *dn where given. */
    static std::string user_dn(const std::string &name);
    static std::string group_dn(const std::string &name);
    static std::string service_dn(const std::string &name);
    /* `dsidm user create` (nsPerson, nsAccount, nsOrgPerson, posixAccount
     * in ou=people), then the password (none when empty). */
    bool add_user(const std::string &name, const std::string &password);
    /* `dsidm service create` in ou=services, then the password. */
    bool add_service(const std::string &name, const std::string &password);
    /* userPassword replaced by Directory Manager; the server hashes it. */
    bool set_password(const std::string &dn, const std::string &password);
    /* `dsidm account lock` / `unlock` (nsAccountLock). */
    bool lock(const std::string &dn);
    bool unlock(const std::string &dn);
    /* A group in ou=groups: groupOfNames by `dsidm group create`, or
     * groupOfUniqueNames (which dsidm cannot make) by an add. */
    bool add_group(const std::string &name, const std::string &object_class = "groupOfNames");
    /* Adds `member_dn` to the group's member (groupOfNames) or uniqueMember
     * (groupOfUniqueNames) attribute; a member may be a group. */
    bool add_member(const std::string &group_dn, const std::string &member_dn,
                    const std::string &attribute = "member");
    bool add_aci(const std::string &dn, const std::string &aci);
    /* Removes every aci value of the entry (none there is fine). */
    bool remove_acis(const std::string &dn);
    /* An entry with the given attributes. */
    bool add_entry(const std::string &dn, const Entry &attributes);
    /* The named attributes of one entry as Directory Manager sees it (empty
     * `attributes`: the server's default, the user attributes); false when
     * the entry cannot be read. */
    bool read_entry(const std::string &dn, const std::vector<std::string> &attributes,
                    Entry *entry);

  private:
    bool fail(const std::string &why);
    bool run_tool(const std::vector<std::string> &arguments, const std::string &input,
                  std::string *output);
    std::string log_tail() const;

    std::string error_;
    std::string root_dn_ = "cn=Directory Manager";
    std::string root_password_;
    pid_t pid_ = -1;
    bool refused_ = false;
    int next_id_ = 20000; /* uidNumber/gidNumber of the next user */
};

/* A client connection for tests, bound as `dn` with `password` (anonymous
 * when `dn` is empty). The calls return the server's result. */
class Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    Outcome bind(const Ds389 &server, Transport transport, const std::string &dn,
                 const std::string &password);
    /* RFC 3062 password modify of `user_dn` (empty: the bound user's own),
     * with the old password when not empty. */
    Outcome password_modify(const std::string &user_dn, const std::string &old_password,
                            const std::string &new_password);
    /* Entries by DN (as the server spells it). */
    Outcome search(const std::string &base, int scope, const std::string &filter,
                   const std::vector<std::string> &attributes,
                   std::vector<std::pair<std::string, Entry>> *entries);
    /* op: LDAP_MOD_ADD, LDAP_MOD_DELETE or LDAP_MOD_REPLACE of one
     * attribute (no values with DELETE: the whole attribute). */
    Outcome modify(const std::string &dn, int op, const std::string &attribute,
                   const std::vector<std::string> &values);
    Outcome add(const std::string &dn, const Entry &attributes);
    Outcome remove(const std::string &dn);

  private:
    void close();
    ::ldap *ld_ = nullptr;
};

/* One value of an entry by attribute name without case ("" when absent). */
std::string first_value(const Entry &entry, const std::string &attribute);
/* The entry's attribute spelled as the server returned it ("" when absent). */
std::string attribute_name(const Entry &entry, const std::string &attribute);

} /* namespace dstest */
