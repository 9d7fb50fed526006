/*
 * Runs a private OpenLDAP server as a child process for a test and controls its life. start()
 * makes a folder, optional certificates and a slapd.conf, loads an LDIF with slapadd while no
 * server runs, then picks ports and hands over to spawn_and_wait(), which forks slapd and probes
 * it with answers() until a bind as the root DN works. stop(), crash(), pause() and resume() all
 * act on pid_, where a value of 0 or less means no child. restart() reuses the folder,
 * configuration and ports of an earlier start(). start_pair() runs two servers that replicate each
 * other and waits until data has crossed.
 */
#include "slapd_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <ldap.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

// Passed on to each program run here, so the tools and slapd see the test process's environment.
extern char **environ;

namespace ldaptest {

namespace {

constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kSlapadd[] = "/usr/sbin/slapadd";
// Probed for back_mdb.so and ppolicy.so. When a module file is absent, no moduleload line is
// written for it and slapd must have that part built in.
constexpr char kModuleDir[] = "/usr/lib/ldap";

// The first folder with a readable inetorgperson.schema wins. Null means neither has one; start()
// checks this through slapd_available() before write_config() puts the result into paths.
const char *schema_dir() {
    for (const char *dir : {"/etc/ldap/schema", "/etc/openldap/schema"}) {
        std::string core = std::string(dir) + "/inetorgperson.schema";
        if (access(core.c_str(), R_OK) == 0) return dir;
    }
    return nullptr;
}

void sleep_ms(long ms) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into the same
    // struct, so a sleep cut short by a signal goes on with the rest instead of starting again.
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

/* A port that was free a moment ago on 127.0.0.1, or 0. */
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose an unused port, which getsockname then reads back. Closing
    // the socket gives up the claim, so callers must be ready to find the port taken.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Two digits for each byte, high half first: 0x3f gives "3f", and a 16-byte secret gives 32
// characters.
std::string hex(const unsigned char *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

/* {SSHA} form of a password, as slapd keeps it. */
std::string ssha(const std::string &password) {
    unsigned char salt[8];
    RAND_bytes(salt, sizeof salt);
    // The digest covers the password followed by the salt, and the salt is stored after the
    // digest, because slapd needs it again to check a password.
    std::string input = password + std::string(reinterpret_cast<char *>(salt), sizeof salt);
    unsigned char digest[SHA_DIGEST_LENGTH + sizeof salt];
    SHA1(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
    memcpy(digest + SHA_DIGEST_LENGTH, salt, sizeof salt);
    // 20 digest bytes and 8 salt bytes make 28, which encode to 40 characters and a closing NUL,
    // so 64 is enough. The returned length leaves the NUL out.
    unsigned char encoded[64];
    int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(sizeof digest));
    return "{SSHA}" + std::string(reinterpret_cast<char *>(encoded), static_cast<size_t>(length));
}

bool write_text(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() comes first in the condition so that the descriptor is released even after a short
    // write; an error reported at close also counts as a failed write.
    return close(fd) == 0 && ok;
}

// Returning 0 tells nftw to go on, so one entry that cannot be removed does not keep the others
// from being tried.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

} /* namespace */

// Runs a program to its end and returns true only for exit status 0; death by a signal is false.
// The first argument must be a path, since posix_spawn does not search PATH. The log is appended
// to, so several runs can share one file.
bool run_program(const std::vector<std::string> &arguments, const std::string &log) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the log when it
    // is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number; there is then no child to wait for.
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

/* True when an LDAP server answers a root DSE search at `uri`. */
/* True when the server at `uri` answers and is the instance whose root is
 * `root_dn` with `root_password`: the password is random for each instance,
 * and the port, free when it was chosen, may have gone to another test's
 * server meanwhile, which must not pass for this one. */
bool answers(const std::string &uri, const std::string &root_dn, const std::string &root_password) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return false;
    int version = LDAP_VERSION3;
    // One second for each operation keeps a probe of a silent server short, so that
    // spawn_and_wait() soon gets back to checking whether its child has died.
    struct timeval timeout = {1, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    struct berval secret = {root_password.size(), const_cast<char *>(root_password.data())};
    int rc =
        ldap_sasl_bind_s(ld, root_dn.c_str(), LDAP_SASL_SIMPLE, &secret, nullptr, nullptr, nullptr);
    LDAPMessage *result = nullptr;
    const char *attributes[] = {"namingContexts", nullptr};
    if (rc == LDAP_SUCCESS) {
        // An empty base with base scope reads the root DSE. It is asked only after the bind has
        // proved which server this is.
        rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char **>(attributes), 0, nullptr, nullptr, nullptr, 0,
                               &result);
    }
    // Freed whatever the search returned, since the library can hand back a result together with
    // an error code.
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc == LDAP_SUCCESS;
}

} /* namespace */

// *why is written only when the answer is false, and must not be null then.
bool slapd_available(std::string *why) {
    if (access(kSlapd, X_OK) != 0) {
        *why = std::string(kSlapd) + " is not installed (apt-get install slapd ldap-utils)";
        return false;
    }
    if (schema_dir() == nullptr) {
        *why = "the standard OpenLDAP schemas (inetorgperson.schema) are not installed";
        return false;
    }
    return true;
}

Slapd::~Slapd() {
    // The server must be gone before its folder is removed, or it could still write there.
    stop();
    // FTW_DEPTH visits a folder after its contents, so that remove() finds it empty; FTW_PHYS does
    // not follow symbolic links, so nothing outside the folder is reached. An empty folder_ means
    // start() never made one.
    if (!folder_.empty()) nftw(folder_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Returns false so that a caller can record the reason and leave in one statement. A later failure
// replaces the earlier text.
bool Slapd::fail(const std::string &why) {
    error_ = why;
    return false;
}

std::string Slapd::url() const { return server_uri() + "/" + kSuffix; }

std::string Slapd::ldaps_url(const std::string &host) const {
    return "ldaps://" + host + ":" + std::to_string(tls_port_) + "/" + kSuffix;
}

std::string Slapd::server_uri() const { return "ldap://" + host() + ":" + std::to_string(port_); }

std::string Slapd::ldapi_uri() const {
    std::string escaped;
    for (char c : folder_ + "/ldapi") {
        if (c == '/') {
            escaped += "%2F";
        } else {
            escaped += c;
        }
    }
    return "ldapi://" + escaped;
}

std::string Slapd::ldapi_url() const { return ldapi_uri() + "/" + kSuffix; }

// At most the last 2000 bytes. A log that does not exist reads as empty, and start() uses that
// emptiness when it decides whether to try other ports.
std::string Slapd::log_tail() const {
    std::ifstream in(folder_ + "/slapd.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// slapd reads this file from top to bottom, so the order matters: schemas and global settings come
// before the first "database" line, and what follows such a line belongs to that database. core
// comes first because the other schemas build on it.
bool Slapd::write_config() {
    const char *schemas = schema_dir();
    std::ostringstream conf;
    for (const char *schema : {"core", "cosine", "inetorgperson"}) {
        conf << "include " << schemas << "/" << schema << ".schema\n";
    }
    for (const std::string &schema : options_.schemas) {
        /* A path names a schema file of the tests' own. */
        if (schema[0] == '/') {
            conf << "include " << schema << "\n";
        } else {
            conf << "include " << schemas << "/" << schema << ".schema\n";
        }
    }
    conf << "include " << TAVREL_LDAP_DIR << "/tavrel-registry.schema\n"
         << "pidfile " << folder_ << "/slapd.pid\n"
         << "argsfile " << folder_ << "/slapd.args\n";
    std::string module = std::string(kModuleDir) + "/back_mdb.so";
    // The modulepath written here also serves the syncprov and ppolicy modules below, so it has to
    // come before them.
    bool modules = access(module.c_str(), R_OK) == 0;
    if (modules) conf << "modulepath " << kModuleDir << "\nmoduleload back_mdb\n";
    bool replicated = options_.peer_port != 0;
    if (replicated) {
        if (modules) conf << "moduleload syncprov\n";
        conf << "serverID " << options_.server_id << "\n";
    }
    std::string ppolicy = std::string(kModuleDir) + "/ppolicy.so";
    if (options_.ppolicy && access(ppolicy.c_str(), R_OK) == 0) {
        conf << "moduleload ppolicy\n";
    }
    // The caller's global text must stay above the "database" line, or slapd would apply it to the
    // database alone.
    conf << options_.global;
    if (options_.tls) {
        conf << "TLSCACertificateFile " << folder_ << "/ca.pem\n"
             << "TLSCertificateFile " << folder_ << "/server.pem\n"
             << "TLSCertificateKeyFile " << folder_ << "/server.key\n";
    }
    // maxsize is in bytes, here 256 MiB. The index file is included inside this section so that
    // its lines apply to this database.
    conf << "database mdb\n"
         << "maxsize 268435456\n"
         << "suffix \"" << kSuffix << "\"\n"
         << "rootdn \"" << root_dn_ << "\"\n"
         << "rootpw " << ssha(root_password_) << "\n"
         << "directory " << folder_ << "/db\n"
         << "include " << TAVREL_LDAP_DIR << "/slapd-index.conf\n";
    // The caller's rules replace the standard access file entirely; the two are not merged.
    if (options_.access_rules.empty()) {
        conf << "include " << TAVREL_LDAP_DIR << "/slapd-access.conf\n";
    } else {
        conf << options_.access_rules << "\n";
    }
    // The rid is 101 for server 1 and 102 for server 2. The credentials are this server's own root
    // password in clear, sent to the peer, so replication works only when both servers have the
    // same one.
    if (replicated) {
        /* Each server is the other's consumer as the root DN, retrying every
         * second while the other is away. */
        conf << "index entryCSN,entryUUID eq\n"
             << "syncrepl rid=" << (100 + options_.server_id) << " provider=ldap://"
             << (options_.peer_host.empty() ? host() : options_.peer_host) << ":"
             << options_.peer_port << " bindmethod=simple binddn=\"" << root_dn_
             << "\" credentials=" << root_password_ << " searchbase=\"" << kSuffix << "\""
             << " type=refreshAndPersist retry=\"1 +\" timeout=2 network-timeout=2\n"
             << "multiprovider on\n"
             << "overlay syncprov\n"
             << "syncprov-checkpoint 10 1\n";
    }
    if (options_.ppolicy) {
        conf << "overlay ppolicy\nppolicy_default \"" << kPolicyDn << "\"\n";
    }
    // This opens a second database, so it must come last: a line for the main database placed
    // after it would be applied to the monitor.
    if (options_.monitor) {
        conf << "database monitor\naccess to * by dn.exact=\"" << root_dn_ << "\" read by * none\n";
    }
    // Mode 0600 because the file can hold the root password in clear. fail() returns false, so the
    // whole expression is false with error_ set.
    return write_text(folder_ + "/slapd.conf", conf.str(), 0600) ||
           fail("cannot write " + folder_ + "/slapd.conf");
}

bool Slapd::make_certificates() {
    std::string log = folder_ + "/openssl.log";
    // Makes a self-signed CA valid for two days. -nodes leaves the key without a passphrase, so
    // the later signing step runs without a prompt.
    auto ca = [&](const std::string &name, const std::string &subject) {
        return run_program({"/usr/bin/openssl",
                            "req",
                            "-x509",
                            "-newkey",
                            "ec",
                            "-pkeyopt",
                            "ec_paramgen_curve:prime256v1",
                            "-nodes",
                            "-keyout",
                            folder_ + "/" + name + ".key",
                            "-out",
                            folder_ + "/" + name + ".pem",
                            "-days",
                            "2",
                            "-subj",
                            subject,
                            "-addext",
                            "basicConstraints=critical,CA:TRUE",
                            "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"},
                           log);
    };
    // Each step uses files made by earlier ones, and the chain ends at the first failure.
    // server.ext gives the certificate its names when "ca" signs it. "other-ca" signs nothing
    // here: a client that trusts it alone must reject this server.
    bool ok =
        write_text(folder_ + "/server.ext",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                   "extendedKeyUsage=serverAuth\n",
                   0600) &&
        ca("ca", "/CN=Tavrel test CA") && ca("other-ca", "/CN=Tavrel other CA") &&
        run_program({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", folder_ + "/server.key",
                     "-out", folder_ + "/server.csr", "-subj", "/CN=127.0.0.1"},
                    log) &&
        run_program({"/usr/bin/openssl", "x509", "-req", "-in", folder_ + "/server.csr", "-CA",
                     folder_ + "/ca.pem", "-CAkey", folder_ + "/ca.key", "-CAcreateserial", "-out",
                     folder_ + "/server.pem", "-days", "2", "-extfile", folder_ + "/server.ext"},
                    log);
    return ok || fail("cannot make the test certificates with /usr/bin/openssl (see " + log + ")");
}

bool Slapd::start(const SlapdOptions &options) {
    std::string why;
    if (!slapd_available(&why)) return fail(why);
    options_ = options;
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, and /tmp is used.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrel-slapd-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy with a closing NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return fail("cannot make a folder from " + pattern);
    // Set as soon as the folder exists, so that the destructor removes it even if a later step
    // fails.
    folder_ = name.data();
    if (mkdir((folder_ + "/db").c_str(), 0700) != 0) return fail("cannot make " + folder_ + "/db");

    unsigned char secret[16];
    if (RAND_bytes(secret, sizeof secret) != 1) return fail("no random bytes");
    // A given password is taken as it is; start_pair() uses this to let two servers share one.
    root_password_ =
        options_.root_password.empty() ? hex(secret, sizeof secret) : options_.root_password;
    if (options_.tls && !make_certificates()) return false;
    if (!write_config()) return false;
    // slapadd writes the database files directly, so it must run after the configuration exists
    // and before slapd opens them.
    if (!options_.ldif.empty() &&
        !run_program({kSlapadd, "-f", folder_ + "/slapd.conf", "-l", options_.ldif},
                     folder_ + "/slapadd.log")) {
        return fail("slapadd could not load " + options_.ldif + " (see " + folder_ +
                    "/slapadd.log)");
    }
    /* The ports were free a moment ago; another process may take one first. */
    if (options_.port != 0) {
        // A given port gets a single try with no replacement: in a pair, the peer's configuration
        // already names it.
        port_ = options_.port;
        tls_port_ = options_.tls ? free_port() : 0;
        return spawn_and_wait();
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        tls_port_ = options_.tls ? free_port() : 0;
        // A round without usable ports still counts as one of the five attempts. Equal ports are
        // refused because slapd could not listen on the same one twice.
        if (port_ == 0 || (options_.tls && (tls_port_ == 0 || tls_port_ == port_))) continue;
        bool ended = false;
        if (spawn_and_wait(&ended)) return true;
        /* A port taken meanwhile: slapd says so, or (seen under load) ends
         * before it has written anything. Any other reason is final. */
        std::string log = log_tail();
        // For example, a child that died with an empty log leads to another attempt, while one
        // that logged only a configuration error ends the loop, as does a server that ran but did
        // not answer in time.
        bool port_taken = log.find("Address already in use") != std::string::npos;
        if (!port_taken && !(ended && log.empty())) return false;
    }
    // The argument is built before fail() assigns error_, so the text of the last attempt is kept
    // inside the new one.
    return fail("no free loopback port for slapd: " + error_);
}

// Needs an earlier start(), whose folder, data, password and ports are used again. This is how a
// test brings a server back after stop() or crash().
bool Slapd::restart() {
    if (running()) return fail("slapd is running already");
    return spawn_and_wait();
}

// Returns true once the server has accepted a bind as its root DN. On failure no child is left
// running. *ended becomes true only when the child exited by itself, which tells start() apart an
// early end from a timeout.
bool Slapd::spawn_and_wait(bool *ended) {
    if (ended != nullptr) *ended = false;
    // slapd takes its listeners as one argument, a list of URLs separated by spaces.
    std::string listen = "ldap://" + host() + ":" + std::to_string(port_) + "/";
    if (options_.tls) listen += " ldaps://" + host() + ":" + std::to_string(tls_port_) + "/";
    if (options_.ldapi) listen += " " + ldapi_uri() + "/";
    std::string conf = folder_ + "/slapd.conf";
    std::string log = folder_ + "/slapd.log";
    /* -d 0 keeps slapd in the foreground as our child, without debug output. */
    const char *argv[] = {kSlapd, "-d", "0", "-f", conf.c_str(), "-h", listen.c_str(), nullptr};
    /* fork rather than posix_spawn, so that the child asks to be ended with
     * its parent: a test process that crashes leaves no server behind. The
     * child calls only async-signal-safe functions before exec. */
    pid_t parent = getpid();
    /* Opened before the fork: the child only enters it. */
    int netns = -1;
    if (!options_.netns.empty()) {
        // O_CLOEXEC keeps the descriptor usable in the forked child until exec and out of slapd
        // itself.
        netns = open(options_.netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (netns < 0) return fail("cannot open " + options_.netns + ": " + strerror(errno));
    }
    pid_t pid = fork();
    if (pid < 0) {
        // close() may change errno, so the reason fork failed is saved first.
        int saved = errno;
        if (netns >= 0) close(netns);
        return fail(std::string("cannot run slapd: ") + strerror(saved));
    }
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The log is opened for appending, so output from before a restart is kept. _exit leaves
        // without running the parent's exit handlers or flushing its copied buffers.
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        // If the parent died before prctl took effect, no signal would come, but getppid() would
        // have changed; hence the second test. The kernel ties this signal to the thread that
        // forked, so that thread must live as long as the server is needed.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
        // Entered before exec so that slapd opens its sockets in that namespace. The parent stays
        // in its own, and its probes must be able to reach host() from there.
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(126);
        execve(kSlapd, const_cast<char **>(argv), environ);
        // Reached only when exec failed. The parent then reports "exit status 127", against 126
        // for a failed step before it.
        _exit(127);
    }
    if (netns >= 0) close(netns);
    pid_ = pid;
    // Counts the pauses alone, 500 rounds of 20 ms; time spent in the probes comes on top.
    for (int waited = 0; waited < 10000; waited += 20) {
        int status = 0;
        // Checked before probing, so that a dead child is reported with its status and log. Once
        // reaped, its number may be given to another process, so pid_ is cleared at once.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (ended != nullptr) *ended = true;
            std::string how = WIFEXITED(status)
                                  ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                    : "status " + std::to_string(status);
            return fail("slapd ended at start (" + how + "):\n" + log_tail());
        }
        if (answers(server_uri(), root_dn_, root_password_)) return true;
        sleep_ms(20);
    }
    // Called before fail(), so that the timeout is the error kept even if stop() sets one of its
    // own.
    stop();
    return fail("slapd did not answer within 10 s:\n" + log_tail());
}

bool Slapd::stop() {
    if (pid_ <= 0) return true;
    // A paused server would not act on SIGTERM until continued, and stop() would run into its time
    // limit.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    for (int waited = 0; waited < 10000; waited += 10) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as stopped.
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        sleep_ms(10);
    }
    // After about 10 s the server is killed and reaped. The result is false although it is gone,
    // and pid_ is cleared, so restart() is possible.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return fail("slapd did not stop within 10 s; killed");
}

// SIGKILL gives slapd no chance to shut down and works on a paused server too. The files stay as
// they were at that moment, ready for restart(). Without a child this succeeds and does nothing.
bool Slapd::crash() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return true;
}

bool start_pair(Slapd &first, Slapd &second, const SlapdOptions &options, std::string *why) {
    unsigned char secret[16];
    if (RAND_bytes(secret, sizeof secret) != 1) {
        *why = "no random bytes";
        return false;
    }
    SlapdOptions one = options;
    SlapdOptions two = options;
    // Only the first server loads the LDIF, so what the second holds must have come by
    // replication, which the loop at the end relies on.
    two.ldif.clear();
    // Each server logs in to the other with its own root password, so both must be given the same
    // one.
    one.root_password = two.root_password = hex(secret, sizeof secret);
    one.server_id = 1;
    two.server_id = 2;
    // The second server gets the peer settings as its own and the first's as its peer, so each
    // points at the other.
    two.host = options.peer_host;
    two.netns = options.peer_netns;
    two.peer_host = options.host;
    two.peer_netns = options.netns;
    // Both ports are chosen before either server starts, because each configuration has to name
    // the other's port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        one.port = two.peer_port = free_port();
        two.port = one.peer_port = free_port();
        if (one.port != 0 && two.port != 0 && one.port != two.port) break;
    }
    // The first server comes up alone; its consumer keeps trying the absent second. If the second
    // then fails to start, the first is left running for its owner to stop.
    if (!first.start(one)) {
        *why = "first server: " + first.error();
        return false;
    }
    if (!second.start(two)) {
        *why = "second server: " + second.error();
        return false;
    }
    /* The second copies the first's data when it starts. */
    for (int waited = 0; waited < 20000; waited += 50) {
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, second.server_uri().c_str()) == LDAP_SUCCESS) {
            int version = LDAP_VERSION3;
            struct timeval timeout = {1, 0};
            ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
            ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
            ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
            struct berval password = {second.root_password().size(),
                                      const_cast<char *>(second.root_password().c_str())};
            LDAPMessage *result = nullptr;
            int rc = ldap_sasl_bind_s(ld, second.root_dn().c_str(), LDAP_SASL_SIMPLE, &password,
                                      nullptr, nullptr, nullptr);
            // The bind alone proves nothing about the data, since the root password is in the
            // configuration. The suffix entry, however, is found on the second server only after
            // it has been copied.
            if (rc == LDAP_SUCCESS) {
                rc = ldap_search_ext_s(ld, kSuffix, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                                       nullptr, nullptr, nullptr, 0, &result);
            }
            ldap_msgfree(result);
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            if (rc == LDAP_SUCCESS) return true;
        }
        sleep_ms(50);
    }
    *why = "the second server did not replicate the first within 20 s";
    return false;
}

/* kill() returns before the signal has taken effect: wait (at most about
 * five seconds) until every thread of the process is in the wanted state, so
 * that a test's next request really meets a stopped, or running, server. */
static bool wait_for_stop_state(pid_t pid, bool stopped) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    for (int attempt = 0; attempt < 500; ++attempt) {
        // "any" guards against an empty answer: if the process is gone, no thread is read, and
        // "all" by itself would wrongly pass.
        bool all = true;
        bool any = false;
        std::vector<std::string> tids;
        if (DIR *dir = opendir(task_dir.c_str())) {
            while (struct dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.') tids.push_back(entry->d_name);
            }
            closedir(dir);
        }
        for (const std::string &tid : tids) {
            std::ifstream stat_file(task_dir + "/" + tid + "/stat");
            std::string text;
            std::getline(stat_file, text);
            // The thread name stands in parentheses and may itself hold spaces or parentheses, so
            // the last ")" is sought. In "812 (slapd) T 1" it is at index 10 and the state letter
            // at 12.
            size_t close = text.rfind(')');
            // A thread that ended after the folder was listed leaves no text and is passed over.
            if (close == std::string::npos || close + 2 >= text.size()) continue;
            any = true;
            char state = text[close + 2];
            // T is a thread stopped by a signal, t one stopped by a tracer.
            bool is_stopped = state == 'T' || state == 't';
            if (is_stopped != stopped) all = false;
        }
        if (any && all) return true;
        sleep_ms(10);
    }
    return false;
}

bool Slapd::pause() {
    // The test of pid_ must come first: kill() with -1 would signal every process the user may
    // signal.
    return (pid_ > 0 && kill(pid_, SIGSTOP) == 0 && wait_for_stop_state(pid_, true)) ||
           fail("cannot pause slapd");
}

bool Slapd::resume() {
    // Waits until no thread is stopped any more, so a request sent after this returns meets a
    // running server.
    return (pid_ > 0 && kill(pid_, SIGCONT) == 0 && wait_for_stop_state(pid_, false)) ||
           fail("cannot resume slapd");
}

} /* namespace ldaptest */
