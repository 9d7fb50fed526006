/* A private OpenLDAP server for one test or benchmark.
 *
 * start() makes a folder of its own under $TMPDIR, writes a slapd.conf
 * there (the standard core, cosine and inetorgperson schemas, the project's
 * tavrel-registry.schema, the shipped slapd-index.conf and slapd-access.conf,
 * or rules of the caller's; optionally more schemas, the password-policy
 * overlay and the monitor database), an mdb database for
 * dc=example,dc=com with a root DN whose password is random), optionally
 * loads an LDIF file with slapadd, and runs /usr/sbin/slapd in the
 * foreground on a free loopback port until it answers. Nothing outside the
 * folder is touched and no system service is involved. The destructor stops
 * the server and removes the folder.
 *
 * With `tls`, the server also listens on an ldaps:// port and offers
 * StartTLS, with a certificate for 127.0.0.1 and localhost issued by a test
 * CA made with the openssl tool (ca_file()); other_ca_file() is a second CA
 * that did not issue it.
 *
 * start_pair() starts two servers that replicate each other (multi-provider
 * syncrepl with the syncprov overlay, as slapd 2.5 does it): a write on
 * either reaches the other within about a second while both run, and a
 * server started again catches up with what it missed.
 *
 * The server ends with the thread that started it (PR_SET_PDEATHSIG), so a
 * crashed test leaves none behind: start and restart it from a thread that
 * outlives it, such as the test's main thread. Not thread-safe; one object
 * per server. No gtest in here, so benchmarks
 * can use it too. */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ldaptest {

inline constexpr char kSuffix[] = "dc=example,dc=com";

/* True when slapd and its schemas are installed; otherwise false with the
 * reason in *why. */
bool slapd_available(std::string *why);

/* Runs a program (argument 0 is its path) to its end, with its output
 * appended to `log`; true when it exits with 0. */
bool run_program(const std::vector<std::string> &arguments, const std::string &log);

struct SlapdOptions {
    bool tls = false;
    std::string ldif; /* a file to load with slapadd before the first start */
    /* The database's access rules and limits (slapd.conf text); empty means
     * the project's platform/vxadminapi/ldap/schema/slapd-access.conf. */
    std::string access_rules;
    /* Set by start_pair: the port to listen on (0: a free one), the root
     * DN's password (empty: a random one), and the replication partner
     * (peer_port 0: none) with this server's serverID. */
    int port = 0;
    std::string root_password;
    int server_id = 0;
    int peer_port = 0;
    /* Further standard schemas by name, e.g. "nis" for posixGroup, or
     * schema files by absolute path. */
    std::vector<std::string> schemas;
    /* Loads the password-policy overlay, with ppolicy_default naming
     * kPolicyDn (an entry the caller provisions). */
    bool ppolicy = false;
    /* Adds the monitor database (cn=Monitor), readable by the root DN, so
     * that a test can count the operations the server saw. */
    bool monitor = false;
    /* Also listens on a socket in the folder (ldapi_url()). */
    bool ldapi = false;
    /* slapd.conf text for the global section, e.g. authz-regexp lines. */
    std::string global;
    /* Where the server runs: the IPv4 address it listens on and its URLs
     * name (empty: 127.0.0.1), and the file of a network namespace
     * (/proc/PID/ns/net) that slapd enters before it starts (empty: the
     * caller's). The caller must reach `host` from its own namespace. With
     * start_pair, peer_host and peer_netns say the same of the second
     * server; peer_host is also where a server finds its partner. */
    std::string host;
    std::string netns;
    std::string peer_host;
    std::string peer_netns;
};

/* The default password policy's entry when SlapdOptions::ppolicy is set. */
inline constexpr char kPolicyDn[] = "cn=default,ou=policies,dc=example,dc=com";

class Slapd {
  public:
    Slapd() = default;
    ~Slapd();
    Slapd(const Slapd &) = delete;
    Slapd &operator=(const Slapd &) = delete;

    /* Each returns false and sets error() on failure. */
    bool start(const SlapdOptions &options = SlapdOptions());
    bool stop();    /* SIGTERM, then waits for the process to end */
    bool restart(); /* starts again on the same ports with the same data */
    bool crash();   /* SIGKILL, then waits for the process to end */
    bool pause();   /* SIGSTOP: connections stay open but nothing answers */
    bool resume();  /* SIGCONT */

    bool running() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    const std::string &folder() const { return folder_; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    /* The address it listens on (SlapdOptions::host, 127.0.0.1 by default). */
    std::string host() const { return options_.host.empty() ? "127.0.0.1" : options_.host; }

    /* ldap://<host>:<port>/dc=example,dc=com (the ZNADMIN_REGISTRY form). */
    std::string url() const;
    /* ldaps://<host>:<tls port>/dc=example,dc=com */
    std::string ldaps_url(const std::string &host = "127.0.0.1") const;
    /* ldap://<host>:<port> without a DN, for the client library. */
    std::string server_uri() const;
    /* ldapi://<the folder's socket, %-escaped> (with SlapdOptions::ldapi),
     * and the same with /dc=example,dc=com. */
    std::string ldapi_uri() const;
    std::string ldapi_url() const;
    std::string ca_file() const { return folder_ + "/ca.pem"; }
    std::string other_ca_file() const { return folder_ + "/other-ca.pem"; }

    const std::string &root_dn() const { return root_dn_; }
    const std::string &root_password() const { return root_password_; }

  private:
    bool fail(const std::string &why);
    bool write_config();
    bool make_certificates();
    /* *ended (when given): false unless slapd ended before it answered. */
    bool spawn_and_wait(bool *ended = nullptr);
    std::string log_tail() const;

    std::string folder_;
    std::string error_;
    std::string root_dn_ = std::string("cn=root,") + kSuffix;
    std::string root_password_;
    SlapdOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
    int tls_port_ = 0;
};

/* Starts `first` with `options` (its LDIF, rules and TLS) and `second` with
 * the same but no LDIF, each replicating the other, and waits (at most 20 s)
 * until the second has copied the first's suffix entry. False with the
 * reason in *why. */
bool start_pair(Slapd &first, Slapd &second, const SlapdOptions &options, std::string *why);

} /* namespace ldaptest */
