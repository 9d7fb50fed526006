/*
 * Runs a private 389 Directory Server for tests in mount and PID namespaces of its own, and talks
 * to it as an LDAP client. Ds389::start() checks the machine, makes a password and certificates,
 * writes a plan of mount and file steps, and clones a child that carries the plan out and becomes
 * dscontainer; binds are then retried until the password is accepted. After that, changes go
 * either through command-line tools run in the server's mount namespace by run_tool(), or through
 * a Client bound as the root DN. The server's pid_ ties this together: logs, CA file and tools are
 * reached through /proc/<pid_>, so they need a started server. Failures pass through fail(), which
 * keeps the reason in error_.
 */
#include "ds389_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <ldap.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Read twice: start() filters it into the server's environment, and tool_main() hands it unchanged
// to the tools.
extern char **environ;

namespace dstest {

namespace {

// These are absolute because execve() does not search PATH. kNsSlapd and kPython are checked for
// by ds389_available() but not run directly from here.
constexpr char kDscontainer[] = "/usr/libexec/dirsrv/dscontainer";
constexpr char kNsSlapd[] = "/usr/sbin/ns-slapd";
constexpr char kDsconf[] = "/usr/sbin/dsconf";
constexpr char kDsidm[] = "/usr/sbin/dsidm";
constexpr char kLdapmodify[] = "/usr/bin/ldapmodify";
constexpr char kPython[] = "/usr/bin/python3";
/* The instance's LDAPI socket as dscontainer places it (inside the
 * server's mount namespace). */
constexpr char kLdapi[] = "ldapi://%2Fdata%2Frun%2Fslapd-localhost.socket";
/* Where dscontainer looks for a PEM key, certificate and CA folder to use
 * instead of the self-signed ones it makes, and where its own output goes. */
constexpr char kTlsDir[] = "/data/tls";
// A path in the server's view of the file system. The test process sees it below /proc/<pid>/root,
// which ca_file() puts in front.
constexpr char kCaPath[] = "/data/tls/ca/ca.crt";
constexpr char kLogPath[] = "/var/log/dirsrv/dscontainer.log";
/* The new root is built on a tmpfs over this folder, which the server's
 * view then covers with a tmpfs of its own anyway: no folder outside the
 * namespace has to be made for it. */
constexpr char kStaging[] = "/var/lib/dirsrv";

// nanosleep() writes the unslept rest back into pause, so a sleep cut short by a signal goes on
// with what is left. 250 ms becomes 0 s and 250000000 ns.
void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

// The monotonic clock does not jump when the wall clock is set, so the deadlines computed from it
// keep their length.
long now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Writes two digits per byte, high half first: 0x3f gives "3f", and the 18 random bytes of start()
// give 36 characters. The result has nothing that needs quoting in an environment variable.
std::string hex(const unsigned char *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// True means the file was read to its end. A file that cannot be opened leaves *text as it was,
// while a failed read leaves the part read so far; log_tail() ignores the result and uses whatever
// arrived.
bool read_file(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    ssize_t got;
    text->clear();
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, size_t(got));
    close(fd);
    return got == 0;
}

/* --- The test CA and the server's certificate, made in memory. --------- */

struct Pki {
    // The CA's private key has no field here: it is freed when make_pki() returns, so nothing can
    // be signed by this CA later.
    std::string ca_pem;
    std::string server_pem;
    std::string server_key_pem;
};

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Runs one of the writers below against a memory BIO. BIO_get_mem_data() gives a pointer into the
// BIO's own buffer, so the text is copied out before BIO_free(). An empty string means failure,
// which make_pki() tests for.
std::string pem_of(int (*write)(BIO *, void *), void *object) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return "";
    std::string out;
    if (write(bio, object) == 1) {
        char *data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        if (length > 0) out.assign(data, size_t(length));
    }
    BIO_free(bio);
    return out;
}

// These two give the PEM writers the one signature pem_of() takes. The void pointer must really be
// an X509 here and an EVP_PKEY in the next, as nothing checks it.
int write_cert(BIO *bio, void *cert) { return PEM_write_bio_X509(bio, static_cast<X509 *>(cert)); }
// No cipher and no passphrase callback: the key is written unencrypted, so reading it needs no
// passphrase.
int write_key(BIO *bio, void *key) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY *>(key), nullptr, nullptr, 0, nullptr,
                                    nullptr);
}

// The context names both certificates because some values are computed: "hash" comes from the
// subject's public key, and "keyid" from the issuer's subject key identifier. So the subject's key
// must be set, and the CA must have its identifier, before this is called. X509_add_ext() stores a
// copy, which is why the extension is freed here.
bool add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    bool ok = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

/* A certificate for `key` named `common_name`, signed by issuer_key (self
 * when issuer is null), valid for two days. */
CertPtr make_cert(EVP_PKEY *key, const char *common_name, X509 *issuer, EVP_PKEY *issuer_key,
                  bool ca, long serial) {
    CertPtr cert(X509_new(), X509_free);
    if (!cert) return cert;
    X509 *x = cert.get();
    // Version 2 is the encoding of X.509 v3, which extensions need. The start of validity lies an
    // hour back, so a clock slightly behind still accepts the certificate. From here on, ok
    // carries the first failure through: later steps are skipped and the result is reset to null.
    bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), 2L * 24 * 3600) != nullptr &&
              X509_set_pubkey(x, key) == 1;
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>("Tavrel tests"),
                                          -1, -1, 0) == 1;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>(common_name), -1,
                                          -1, 0) == 1;
    // A null issuer makes the certificate its own signer. The subject name has to be complete by
    // now, since a self-signed certificate copies it as its issuer name.
    X509 *signer = issuer != nullptr ? issuer : x;
    ok = ok && X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
    if (ca) {
        ok = ok && add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_extension(x, signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_extension(x, signer, NID_ext_key_usage, "serverAuth") &&
             add_extension(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             add_extension(x, signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign() returns the signature's length, hence the test for more than zero.
    ok = ok && X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) cert.reset();
    return cert;
}

// The CA has to exist first, as the server's certificate takes its issuer name, key identifier and
// signature from it. Serials 1 and 2 differ because both certificates carry the same issuer name.
// On false, *pki may be partly filled.
bool make_pki(Pki *pki) {
    KeyPtr ca_key(EVP_RSA_gen(2048), EVP_PKEY_free);
    KeyPtr server_key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!ca_key || !server_key) return false;
    CertPtr ca = make_cert(ca_key.get(), "Tavrel 389 test CA", nullptr, nullptr, true, 1);
    if (!ca) return false;
    CertPtr server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
    if (!server) return false;
    pki->ca_pem = pem_of(write_cert, ca.get());
    pki->server_pem = pem_of(write_cert, server.get());
    pki->server_key_pem = pem_of(write_key, server_key.get());
    return !pki->ca_pem.empty() && !pki->server_pem.empty() && !pki->server_key_pem.empty();
}

/* --- The server's namespace, set up by the child before it runs
 * dscontainer. The parent writes the whole plan; the child (made by clone,
 * so without fork's safeguards for malloc) only makes system calls. ----- */

enum class Op {
    // run_step() and op_name() each switch over these values, so a new one needs a case in both.
    // Without it the step fails in the child and its name in the message is "?".
    kPrivate,
    kTmpfs,
    kMkdir,
    kBind,
    kSymlink,
    kTouch,
    kWrite,
    kCopy,
    kPivot,
    kUmount,
    kRmdir,
    kProc,
    kLog
};

// Steps are built by the parent, strings included, because the child may not allocate. The meaning
// of a and b depends on op; for kSymlink and kBind, a is the place that appears and b what it
// leads to.
struct Step {
    Op op;
    std::string a; /* the path acted on */
    std::string b; /* source, link target or content */
    // Used by kMkdir, kTouch, kWrite and kCopy, for what they newly create, and reduced by the
    // process's umask. The other operations ignore it.
    mode_t mode = 0755;
    bool optional = false; /* a failure is not fatal (EINVAL/ENOENT) */
};

// argv and envp point into strings owned by start(). They stay valid in the child because clone()
// without CLONE_VM gives it a copy of memory at the same addresses. Both arrays must end with a
// null pointer for execve().
struct ChildPlan {
    std::vector<Step> steps;
    std::vector<char *> argv;
    std::vector<char *> envp;
    int error_fd = -1; /* write end: the failing step and errno */
};

// Both numbers go out in one write, small enough for a pipe to take whole, so start() can fetch
// them with one read. A failed write is passed over because the child exits right afterwards in
// any case.
void report(int fd, size_t step, int error) {
    int words[2] = {static_cast<int>(step), error};
    ssize_t ignored = write(fd, words, sizeof words);
    (void)ignored;
}

// A write may take less than it was given, so this goes on from where it stopped. Zero length
// succeeds without a write.
bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t done = write(fd, data, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        length -= size_t(done);
    }
    return true;
}

// Uses a stack buffer and plain system calls, as it runs in the cloned child. The result of
// closing the output counts too, since a file system may report a write error only then.
bool copy_file(const char *from, const char *to, mode_t mode) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    char buffer[4096];
    ssize_t got;
    bool ok = true;
    while (ok && (got = read(in, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        ok = write_all(out, buffer, size_t(got));
    }
    close(in);
    return close(out) == 0 && ok;
}

// Returns false with errno telling the reason, which child_main() passes on. Taking c_str() of the
// finished strings allocates nothing.
bool run_step(const Step &step) {
    const char *a = step.a.c_str();
    const char *b = step.b.c_str();
    switch (step.op) {
        case Op::kPrivate:
            // Without this, a mount namespace whose mounts are shared would pass the mounts below
            // on to the machine's own; pivot_root also refuses shared mounts. It therefore has to
            // be the first step.
            return mount("none", a, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        case Op::kTmpfs:
            return mount("tmpfs", a, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
        case Op::kMkdir:
            // A folder that exists already counts as made: the machine may have a /data of its
            // own, for instance.
            return mkdir(a, step.mode) == 0 || errno == EEXIST;
        case Op::kBind:
            // MS_REC brings the mounts below the source along; a plain bind would show the empty
            // folders underneath them.
            return mount(b, a, nullptr, MS_BIND | MS_REC, nullptr) == 0;
        case Op::kSymlink:
            return symlink(b, a) == 0;
        case Op::kTouch: {
            // Makes an empty file for a later bind to cover, since a file can only be bound onto
            // something that exists and is not a folder.
            int fd = open(a, O_WRONLY | O_CREAT | O_CLOEXEC, step.mode);
            return fd >= 0 && close(fd) == 0;
        }
        case Op::kWrite: {
            int fd = open(a, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, step.mode);
            if (fd < 0) return false;
            bool ok = write_all(fd, step.b.data(), step.b.size());
            return close(fd) == 0 && ok;
        }
        case Op::kCopy:
            return copy_file(b, a, step.mode);
        // glibc has no wrapper for pivot_root, hence syscall(). The chdir() before it makes "."
        // the new root and lets b be relative to it; the one after it moves the working directory
        // to the new "/".
        case Op::kPivot: {
            /* The old root goes to a folder of the new one (b), to be
             * detached by a later step. */
            return chdir(a) == 0 && syscall(SYS_pivot_root, ".", b) == 0 && chdir("/") == 0;
        }
        case Op::kUmount:
            // A lazy unmount also takes mounts that are in use or have others below them, as the
            // old root does.
            return umount2(a, MNT_DETACH) == 0;
        case Op::kRmdir:
            return rmdir(a) == 0;
        case Op::kProc:
            // A new proc mount shows the PID namespace of the process that mounts it, here the
            // server's own.
            return mount("proc", a, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        case Op::kLog: {
            int in = open("/dev/null", O_RDONLY);
            int out = open(a, O_WRONLY | O_CREAT | O_APPEND, 0600);
            return in >= 0 && out >= 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1 &&
                   dup2(out, 2) == 2;
        }
    }
    return false;
}

// Runs the plan as process 1 of the new PID namespace and then becomes dscontainer. The death
// signal is tied to the thread that called clone(), so start() belongs on a thread that lives as
// long as the server is needed. _exit() keeps the copied exit handlers and stdio buffers of the
// test process from running here.
int child_main(void *argument) {
    const ChildPlan *plan = static_cast<const ChildPlan *>(argument);
    /* The whole namespace ends when this, its first process, does. */
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        // The value -1 lies outside the plan, so start() can tell this failure from that of a
        // step.
        report(plan->error_fd, size_t(-1), errno);
        _exit(126);
    }
    for (size_t i = 0; i < plan->steps.size(); ++i) {
        const Step &step = plan->steps[i];
        // The errno of an optional step is not looked at: whatever made it fail, the plan goes on.
        if (!run_step(step) && !step.optional) {
            report(plan->error_fd, i, errno);
            _exit(126);
        }
    }
    execve(plan->argv[0], plan->argv.data(), plan->envp.data());
    // Reached only when execve() failed. An index equal to the number of steps tells start() that
    // the whole plan was done.
    report(plan->error_fd, plan->steps.size(), errno);
    _exit(127);
}

/* A tool run inside the server's mount namespace. */
struct ToolChild {
    int ns;       /* the namespace, /proc/<server>/ns/mnt */
    int input;    /* becomes standard input */
    int output;   /* becomes standard output and error */
    pid_t parent; /* the test process */
    char **argv;
};

// Joins only the mount namespace, so the tool stays in the test's PID namespace and run_tool() can
// wait for it and kill it by its number. Exit codes 125 to 127 mark a failure before the tool ran;
// run_tool() prints the raw wait status, where 127 shows as 32512 (127 * 256).
int tool_main(void *argument) {
    const ToolChild *tool = static_cast<const ToolChild *>(argument);
    if (setns(tool->ns, CLONE_NEWNS) != 0 || chdir("/") != 0) _exit(125);
    if (dup2(tool->input, 0) < 0 || dup2(tool->output, 1) < 0 || dup2(tool->output, 2) < 0)
        _exit(126);
    // The parent may have died before prctl() took effect, in which case no signal would come; the
    // comparison catches that. child_main() has no such test, as a parent outside its PID
    // namespace reads as 0 there.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != tool->parent) _exit(126);
    execve(tool->argv[0], tool->argv, environ);
    _exit(127);
}

/* A child made by clone() running fn(argument) on a stack of its own (the
 * parent's copy is freed on return; the child has its own copy of memory).
 * The child may make system calls only: nothing of fork's safeguards for
 * malloc or stdio applies. */
pid_t spawn(int (*fn)(void *), void *argument, int flags) {
    const size_t stack_size = 256 * 1024;
    std::unique_ptr<char[]> stack(new char[stack_size]);
    // The stack grows downwards, so clone() is given its upper end. Callers include SIGCHLD in
    // flags so that waitpid() sees the child in the usual way, and must not add CLONE_VM, or
    // freeing the stack here would pull it from under the child.
    return clone(fn, stack.get() + stack_size, flags, argument);
}

// The words complete the sentence in start(): "the server's namespace could not mount a tmpfs on
// /var/lib/dirsrv: ...".
const char *op_name(Op op) {
    switch (op) {
        case Op::kPrivate:
            return "make mounts private";
        case Op::kTmpfs:
            return "mount a tmpfs on";
        case Op::kMkdir:
            return "make the folder";
        case Op::kBind:
            return "bind-mount onto";
        case Op::kSymlink:
            return "make the link";
        case Op::kTouch:
            return "make the file";
        case Op::kWrite:
            return "write";
        case Op::kCopy:
            return "copy to";
        case Op::kPivot:
            return "pivot_root into";
        case Op::kUmount:
            return "unmount";
        case Op::kRmdir:
            return "remove the folder";
        case Op::kProc:
            return "mount /proc on";
        case Op::kLog:
            return "open the log";
    }
    return "?";
}

/* The files below /etc/dirsrv, relative, folders before their contents. */
bool list_tree(const std::string &root, const std::string &relative,
               std::vector<std::pair<std::string, struct stat>> *out) {
    // Calls itself with a growing relative path: for root "/etc/dirsrv", the entry "a" and then
    // "a/b". A folder is added to the list before its contents, and the plan's mkdir steps rely on
    // that order.
    std::string path = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    bool ok = true;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        // lstat() reports a link as a link, so the recursion does not follow links and cannot loop
        // through them. An entry that cannot be read is left out and makes the result false, but
        // the rest is still listed.
        if (lstat((root + "/" + child).c_str(), &info) != 0) {
            ok = false;
            continue;
        }
        out->push_back({child, info});
        // The recursive call stands before "&& ok" so that it runs even after an earlier failure.
        if (S_ISDIR(info.st_mode)) ok = list_tree(root, child, out) && ok;
    }
    closedir(dir);
    return ok;
}

bool is_dir(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

/* True when the process's network has no interface but loopback, as in
 * the namespace that enter_private_network() makes: the ports are fixed,
 * so the machine's own network must not be used. */
bool private_network(std::string *why) {
    // The array ends with an entry whose index is 0. Each foreign name is added with a space in
    // front, so " eth0 eth1" loses its first character in the message. *why is written only when
    // the result is false.
    struct if_nameindex *interfaces = if_nameindex();
    if (interfaces == nullptr) {
        *why = std::string("cannot list the network interfaces: ") + strerror(errno);
        return false;
    }
    std::string others;
    for (struct if_nameindex *i = interfaces; i->if_index != 0; ++i) {
        if (strcmp(i->if_name, "lo") != 0) others += std::string(" ") + i->if_name;
    }
    if_freenameindex(interfaces);
    if (!others.empty()) {
        *why = "the process is on a network with interfaces other than loopback (" +
               others.substr(1) + "); enter a private one first (the server's ports are fixed)";
        return false;
    }
    return true;
}

std::string tail_without_secrets(const std::string &text) {
    std::string out;
    std::istringstream lines(text.size() > 6000 ? text.substr(text.size() - 6000) : text);
    std::string line;
    while (std::getline(lines, line)) {
        /* dscontainer logs the random password it installs with; it is
         * replaced at once, but stays out of messages all the same. */
        std::string lower = line;
        // Lowering the copy makes the test below match "Password" and "PASSWORD" too. The cast
        // matters because tolower() is undefined for negative values, which a plain char can hold.
        for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
        if (lower.find("password") != std::string::npos) continue;
        out += line + "\n";
    }
    return out.size() > 3000 ? out.substr(out.size() - 3000) : out;
}

// Points into text without copying, so the string must outlive the berval and stay unchanged; a
// temporary will not do. The length travels along, so bytes of value zero are kept.
struct berval berval_of(const std::string &text) {
    struct berval value;
    value.bv_len = text.size();
    value.bv_val = const_cast<char *>(text.data());
    return value;
}

} /* namespace */

// Stops at the first thing that is missing and describes that one in *why. It does not try whether
// the system permits the namespaces and mounts; start() finds that out and notes it in refused_.
bool ds389_available(std::string *why) {
    for (const char *program : {kDscontainer, kNsSlapd, kDsconf, kDsidm, kPython, kLdapmodify}) {
        if (access(program, X_OK) != 0) {
            *why =
                std::string(program) + " is not installed (apt-get install 389-ds-base ldap-utils)";
            return false;
        }
    }
    if (!is_dir(kStaging) || !is_dir("/var/log/dirsrv") || !is_dir("/etc/dirsrv")) {
        *why = "389-ds-base's folders (/var/lib/dirsrv, /var/log/dirsrv, /etc/dirsrv) are missing";
        return false;
    }
    if (geteuid() != 0) {
        *why = "a private 389 Directory Server needs root (mount and PID namespaces)";
        return false;
    }
    return true;
}

// May take a little over 20 seconds when the server does not react to SIGTERM. The result of
// stop() has nowhere to go here.
Ds389::~Ds389() { stop(); }

// Returns false so that callers can write "return fail(...)" or "ok || fail(...)". None of the
// functions here clears error_ on success, so read it only after a call has failed.
bool Ds389::fail(const std::string &why) {
    error_ = why;
    return false;
}

std::string Ds389::url() const { return server_uri() + "/" + kSuffix; }
std::string Ds389::ldaps_url() const { return server_uri(Transport::kLdaps) + "/" + kSuffix; }

// StartTLS uses the plain address, because that connection starts unencrypted and Client::bind()
// upgrades it.
std::string Ds389::server_uri(Transport transport) const {
    if (transport == Transport::kLdaps) return "ldaps://127.0.0.1:" + std::to_string(kTlsPort);
    return "ldap://127.0.0.1:" + std::to_string(kPort);
}

// Leads through the server process's own root folder, so the file can be opened from outside its
// namespace. The path holds the process number: it is gone after stop() and different after the
// next start().
std::string Ds389::ca_file() const { return "/proc/" + std::to_string(pid_) + "/root" + kCaPath; }

// Gives nothing once the server has stopped, as the logs lie on tmpfs mounts that vanish with its
// namespace. A log that cannot be read is simply left empty.
std::string Ds389::log_tail() const {
    if (pid_ <= 0) return "";
    std::string text;
    read_file("/proc/" + std::to_string(pid_) + "/root" + kLogPath, &text);
    std::string errors;
    read_file("/proc/" + std::to_string(pid_) + "/root/data/logs/errors", &errors);
    return tail_without_secrets(text) +
           (errors.empty() ? "" : "-- errors log:\n" + tail_without_secrets(errors));
}

bool Ds389::start() {
    std::string why;
    if (running()) return fail("the server is running already");
    // Set again below when the system denies the namespaces or a mount, which lets a caller tell
    // such a system from a server that failed.
    refused_ = false;
    if (!ds389_available(&why) || !private_network(&why)) return fail(why);

    unsigned char secret[18];
    if (RAND_bytes(secret, sizeof secret) != 1) return fail("no random bytes");
    root_password_ = hex(secret, sizeof secret);
    Pki pki;
    if (!make_pki(&pki)) return fail("cannot make the test certificates");

    /* The plan: a tmpfs root holding every top-level entry of the real one,
     * fresh tmpfs mounts where the instance writes, then the switch. */
    ChildPlan plan;
    // Paths in the plan follow the order of the steps: up to kPivot the new root is seen below
    // kStaging, and after it the same files start at "/".
    auto step = [&](Op op, const std::string &a, const std::string &b = "", mode_t mode = 0755,
                    bool optional = false) {
        plan.steps.push_back({op, a, b, mode, optional});
    };
    const std::string root = kStaging;
    step(Op::kPrivate, "/");
    step(Op::kTmpfs, root);
    std::vector<std::pair<std::string, struct stat>> top;
    DIR *dir = opendir("/");
    if (dir == nullptr) return fail("cannot list /");
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        // Entries that cannot be examined are left out of the new root. So are devices, sockets
        // and pipes, which none of the three cases below takes.
        if (lstat(("/" + name).c_str(), &info) == 0) top.push_back({name, info});
    }
    closedir(dir);
    for (const auto &entry : top) {
        std::string inside = root + "/" + entry.first;
        std::string outside = "/" + entry.first;
        if (S_ISLNK(entry.second.st_mode)) {
            char target[4096];
            // readlink() adds no terminating zero, so the returned length marks the end of the
            // target. A top-level link such as one from /bin to usr/bin is made anew, not bound.
            ssize_t length = readlink(outside.c_str(), target, sizeof target - 1);
            if (length <= 0) return fail("cannot read the link " + outside);
            step(Op::kSymlink, inside, std::string(target, size_t(length)));
        } else if (S_ISDIR(entry.second.st_mode)) {
            step(Op::kMkdir, inside, "", 0755);
            // For example, /usr appears at /var/lib/dirsrv/usr. The folder made just before serves
            // as the mount point.
            step(Op::kBind, inside, outside);
        } else if (S_ISREG(entry.second.st_mode)) {
            step(Op::kTouch, inside, "", 0644);
            step(Op::kBind, inside, outside);
        }
    }
    // If the machine has a /data, the loop has bound it here already; the mkdir step then passes,
    // and the tmpfs covers it so that the instance writes nothing to the real one.
    step(Op::kMkdir, root + "/data");
    step(Op::kTmpfs, root + "/data");
    step(Op::kMkdir, root + kTlsDir, "", 0700);
    step(Op::kMkdir, root + kTlsDir + "/ca", "", 0700);
    // The certificates come after the tmpfs on /data, which would otherwise hide them. They exist
    // in memory only, the key readable by root alone.
    step(Op::kWrite, root + kTlsDir + "/server.key", pki.server_key_pem, 0600);
    step(Op::kWrite, root + kTlsDir + "/server.crt", pki.server_pem, 0644);
    step(Op::kWrite, root + kCaPath, pki.ca_pem, 0644);
    /* /etc/dirsrv: a copy, with the links dscontainer expects to /data. */
    std::vector<std::pair<std::string, struct stat>> config;
    // The list is made by the parent and the copying is done by the child. The source paths still
    // mean the real /etc/dirsrv then, since the tmpfs covers just the view below the new root and
    // the pivot comes later. Links and special files are not copied.
    if (!list_tree("/etc/dirsrv", "", &config)) return fail("cannot list /etc/dirsrv");
    step(Op::kTmpfs, root + "/etc/dirsrv");
    for (const auto &entry : config) {
        std::string inside = root + "/etc/dirsrv/" + entry.first;
        mode_t mode = entry.second.st_mode & 07777;
        if (S_ISDIR(entry.second.st_mode)) {
            step(Op::kMkdir, inside, "", mode);
        } else if (S_ISREG(entry.second.st_mode)) {
            step(Op::kCopy, inside, "/etc/dirsrv/" + entry.first, mode);
        }
    }
    // Nothing in the plan makes /data/config or /data/ssca; a symbolic link does not need its
    // target to exist.
    step(Op::kSymlink, root + "/etc/dirsrv/slapd-localhost", "/data/config");
    step(Op::kSymlink, root + "/etc/dirsrv/ssca", "/data/ssca");
    step(Op::kTmpfs, root + "/var/log/dirsrv");
    // The test is made on the real folder, as a tmpfs can only be mounted on a folder that is
    // there.
    if (is_dir("/run/dirsrv")) step(Op::kTmpfs, root + "/run/dirsrv");
    // The old root needs a place inside the new one during the switch; once detached, the empty
    // folder is removed.
    step(Op::kMkdir, root + "/.old-root", "", 0700);
    step(Op::kPivot, root, ".old-root");
    step(Op::kUmount, "/.old-root");
    step(Op::kRmdir, "/.old-root");
    /* The bind of /var carried the staging tmpfs along: replace it. */
    step(Op::kUmount, kStaging, "", 0, true);
    step(Op::kTmpfs, kStaging);
    // The /proc bound from the machine shows the processes of the outer PID namespace, so it makes
    // way for one that belongs to the server's.
    step(Op::kUmount, "/proc");
    step(Op::kProc, "/proc");
    // Comes last because the log lies on the tmpfs mounted over /var/log/dirsrv, and its path
    // holds only after the pivot. From here, dscontainer's output goes where log_tail() reads it.
    step(Op::kLog, kLogPath);

    // Arrays and not constants, as argv takes pointers to non-const char. The path repeats
    // kDscontainer, so the two have to change together.
    static char program[] = "/usr/libexec/dirsrv/dscontainer";
    static char run_flag[] = "-r";
    plan.argv = {program, run_flag, nullptr};
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        // DS_ variables from the test's surroundings are dropped, so that only the three set below
        // reach dscontainer.
        if (strncmp(*variable, "DS_", 3) != 0) environment.push_back(*variable);
    }
    environment.push_back("DS_DM_PASSWORD=" + root_password_);
    environment.push_back(std::string("DS_SUFFIX_NAME=") + kSuffix);
    environment.push_back("DS_STARTUP_TIMEOUT=90");
    // The pointers are taken after the last push_back(), since a growing vector moves its strings,
    // and a short string keeps its characters inside the object itself.
    for (std::string &variable : environment) plan.envp.push_back(&variable[0]);
    plan.envp.push_back(nullptr);

    int report_pipe[2];
    // Close-on-exec is the signal of success: the child's write end disappears when execve()
    // works, and the read below then sees the end of the pipe.
    if (pipe2(report_pipe, O_CLOEXEC) != 0) return fail("no pipe");
    plan.error_fd = report_pipe[1];
    pid_t pid = spawn(child_main, &plan, CLONE_NEWNS | CLONE_NEWPID | SIGCHLD);
    // Saved at once because close() may change errno.
    int clone_errno = errno;
    // The parent's copy of the write end must go, or the read below would never see the end of the
    // pipe.
    close(report_pipe[1]);
    if (pid < 0) {
        close(report_pipe[0]);
        refused_ = clone_errno == EPERM || clone_errno == EINVAL || clone_errno == ENOSPC;
        return fail(std::string("cannot make the server's namespaces: ") + strerror(clone_errno));
    }
    pid_ = pid;
    /* EOF: the child reached exec; otherwise it says which step failed. */
    int words[2] = {0, 0};
    ssize_t got;
    while ((got = read(report_pipe[0], words, sizeof words)) < 0 && errno == EINTR) {}
    close(report_pipe[0]);
    if (got > 0) {
        // The child has reported and is about to exit; waiting for it leaves no zombie behind.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // A plan of 40 steps gives 0 to 39 for a failed step and 40 for a failed execve(). The -1
        // sent for prctl() turns into a huge unsigned number and so lands in the last case.
        size_t index = size_t(words[0]);
        std::string what = index < plan.steps.size() ? std::string(op_name(plan.steps[index].op)) +
                                                           " " + plan.steps[index].a
                           : index == plan.steps.size() ? std::string("run ") + kDscontainer
                                                        : std::string("set PR_SET_PDEATHSIG");
        /* A system that forbids these mounts (EPERM, EACCES) is no fault
         * of the server's. */
        refused_ = index < plan.steps.size() && (words[1] == EPERM || words[1] == EACCES);
        return fail("the server's namespace could not " + what + ": " + strerror(words[1]));
    }

    /* dscontainer makes the instance, starts it, then sets our password
     * over LDAPI: the first bind with it means the server is ready. */
    long deadline = now_ms() + 90000;
    // The child is looked at before each bind, so a dscontainer that ends early is reported at
    // once and not after 90 seconds. The time limit is tested after a failed bind, which may
    // itself take some seconds, so the wait can run somewhat over.
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return fail("dscontainer ended at start (status " + std::to_string(status) + ")");
        }
        Client client;
        if (client.bind(*this, Transport::kPlain, root_dn_, root_password_).ok()) break;
        if (now_ms() > deadline) {
            // The log has to be read before stop(), which takes the files away with the namespace.
            std::string log = log_tail();
            stop();
            return fail("389 Directory Server did not take its password within 90 s:\n" + log);
        }
        sleep_ms(250);
    }
    std::string output;
    if (!dsconf(
            {"backend", "create", "--suffix", kSuffix, "--be-name", "userroot", "--create-entries"},
            &output)) {
        // stop() may call fail() and overwrite error_, so the first reason is put aside.
        std::string why_not = error_;
        stop();
        return fail("cannot create the backend: " + why_not);
    }
    return true;
}

// Succeeds when there is nothing to stop, so it can be called repeatedly, as after a failed
// start() and again by the destructor.
bool Ds389::stop() {
    if (pid_ <= 0) return true;
    /* dscontainer stops ns-slapd on SIGTERM; when it, the namespace's first
     * process, ends, the kernel ends every other one and the tmpfs mounts
     * go with the namespace. */
    kill(pid_, SIGTERM);
    for (long deadline = now_ms() + 20000; now_ms() < deadline;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        // ECHILD means that the child has been waited for elsewhere, so it counts as ended too.
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        sleep_ms(50);
    }
    kill(pid_, SIGKILL);
    // SIGKILL cannot be held off, so this wait needs no time limit. The result is false although
    // the server is gone, because it did not shut down in order.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return fail("389 Directory Server did not stop within 20 s; killed");
}

bool Ds389::run_tool(const std::vector<std::string> &arguments, const std::string &input,
                     std::string *output) {
    // arguments must hold at least the program's absolute path. The output gets standard output
    // and error mixed in one text, and *output is filled from a failing tool as well.
    if (pid_ <= 0) return fail("the server is not running");
    std::string ns_path = "/proc/" + std::to_string(pid_) + "/ns/mnt";
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return fail("cannot open " + ns_path + ": " + strerror(errno));
    std::vector<char *> argv;
    // No copies are made: the pointers lead into arguments, which stays unchanged until the tool
    // has ended.
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(ns);
        return fail("no pipe");
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(ns);
        close(in[0]);
        close(in[1]);
        return fail("no pipe");
    }
    ToolChild tool = {ns, in[0], out[1], getpid(), argv.data()};
    /* clone rather than fork: a sanitizer's fork hook may start a thread in
     * the child, and setns() refuses a mount namespace to a process with
     * threads. */
    pid_t pid = spawn(tool_main, &tool, SIGCHLD);
    close(ns);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return fail(std::string("cannot run ") + arguments[0] + ": " + strerror(errno));
    }
    std::string text;
    size_t written = 0;
    int to_child = in[1];
    // With no input the pipe is closed right away, so a tool that reads standard input meets its
    // end and does not wait.
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    } else {
        // A blocking write of much input could wait for a tool that is itself waiting for its
        // output to be read. Without blocking, the loop below serves both directions in turn.
        fcntl(to_child, F_SETFL, O_NONBLOCK);
    }
    bool timed_out = false;
    // The 60 seconds cover the whole run of the tool; output arriving in between does not extend
    // them.
    for (long deadline = now_ms() + 60000;;) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        long left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int ready = poll(fds, to_child >= 0 ? 2 : 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (to_child >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t done = write(to_child, input.data() + written, input.size() - written);
            if (done > 0) written += size_t(done);
            // An error that will not pass counts the input as sent, which closes the pipe just
            // below. The tool's exit status then decides the result.
            if (done < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written >= input.size()) {
                // ldapmodify reads until the end of its input, so the pipe has to be closed as
                // soon as all of it is written.
                close(to_child);
                to_child = -1;
            }
        }
        // A hang-up can come with output still in the pipe, so reading goes on until read()
        // returns 0.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
    }
    if (to_child >= 0) close(to_child);
    close(out[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    // Waits in all cases, after a kill too, so that no zombie remains.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (output != nullptr) *output = text;
    if (timed_out) return fail(arguments[0] + " did not finish within 60 s:\n" + text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        // At most five arguments are shown. For dsidm these are the instance, -b, the suffix and
        // the two words of the command, such as "user create". The status is the raw one, where
        // exit code 1 reads as 256.
        for (size_t i = 1; i < arguments.size() && i < 6; ++i) command += " " + arguments[i];
        return fail(arguments[0] + command + " failed (status " + std::to_string(status) + "):\n" +
                    text);
    }
    return true;
}

// "localhost" is the instance's name, the same one that appears in the socket path of kLdapi.
bool Ds389::dsconf(const std::vector<std::string> &arguments, std::string *output) {
    std::vector<std::string> all = {kDsconf, "localhost"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_tool(all, "", output);
}

// The options that name the instance and the suffix come before the command, so callers pass just
// the part from "user" or "group" on.
bool Ds389::dsidm(const std::vector<std::string> &arguments, std::string *output) {
    std::vector<std::string> all = {kDsidm, "localhost", "-b", kSuffix};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_tool(all, "", output);
}

// SASL EXTERNAL over the LDAPI socket identifies the caller by the user that runs the tool, so no
// password is passed. With add, records that name no change type are taken as new entries.
bool Ds389::ldapmodify(const std::string &ldif, bool add, std::string *output) {
    std::vector<std::string> all = {kLdapmodify, "-Q", "-Y", "EXTERNAL", "-H", kLdapi};
    if (add) all.push_back("-a");
    return run_tool(all, ldif, output);
}

// The file is read by the test process and sent through standard input, so the path need not exist
// in the server's view of the file system.
bool Ds389::load_ldif_file(const std::string &path, bool add) {
    std::string text;
    if (!read_file(path, &text)) return fail("cannot read " + path);
    return ldapmodify(text, add);
}

// The false means that the file's records must state their own change type.
bool Ds389::load_registry_schema() {
    return load_ldif_file(std::string(TAVREL_LDAP_DIR) + "/389-directory-server-schema.ldif",
                          false);
}

// In these three the name is put into the DN as it stands, so it must not contain characters with
// a meaning there, such as a comma.
std::string Ds389::user_dn(const std::string &name) { return "uid=" + name + "," + kPeople; }
std::string Ds389::group_dn(const std::string &name) { return "cn=" + name + "," + kGroups; }
std::string Ds389::service_dn(const std::string &name) { return "cn=" + name + "," + kServices; }

bool Ds389::add_user(const std::string &name, const std::string &password) {
    // One number serves as both user and group id. It is used up even when the creation fails, so
    // no two calls on this object share one.
    std::string id = std::to_string(next_id_++);
    if (!dsidm({"user", "create", "--uid", name, "--cn", name, "--displayName", name, "--uidNumber",
                id, "--gidNumber", id, "--homeDirectory", "/home/" + name})) {
        return false;
    }
    // An empty password leaves the user without one. If setting it fails the result is false, but
    // the entry exists by then.
    return password.empty() || set_password(user_dn(name), password);
}

bool Ds389::add_service(const std::string &name, const std::string &password) {
    if (!dsidm({"service", "create", "--cn", name, "--description", "service account"})) {
        return false;
    }
    return password.empty() || set_password(service_dn(name), password);
}

namespace {

/* A Directory Manager connection over plain LDAP on loopback. */
Outcome as_manager(const Ds389 &server, Client *client) {
    // Each call connects anew and takes the password from the server object, so it stays right
    // after a restart, which makes a new one.
    return client->bind(server, Transport::kPlain, server.root_dn(), server.root_password());
}

} /* namespace */

bool Ds389::set_password(const std::string &dn, const std::string &password) {
    Client client;
    Outcome outcome = as_manager(*this, &client);
    // Replacing drops whatever values userPassword had, so the old password stops working.
    if (outcome.ok()) outcome = client.modify(dn, LDAP_MOD_REPLACE, "userPassword", {password});
    return outcome.ok() || fail("cannot set the password of " + dn + ": " + outcome.message);
}

bool Ds389::lock(const std::string &dn) { return dsidm({"account", "lock", dn}); }
bool Ds389::unlock(const std::string &dn) { return dsidm({"account", "unlock", dn}); }

bool Ds389::add_group(const std::string &name, const std::string &object_class) {
    // Names of object classes ignore case in LDAP, hence strcasecmp(). Another class, such as
    // groupOfUniqueNames, is written as a plain entry with "top", that class and the cn.
    if (strcasecmp(object_class.c_str(), "groupOfNames") == 0) {
        return dsidm({"group", "create", "--cn", name});
    }
    return add_entry(group_dn(name), {{"objectClass", {"top", object_class}}, {"cn", {name}}});
}

bool Ds389::add_member(const std::string &group, const std::string &member,
                       const std::string &attribute) {
    // Here group and member are whole DNs, while add_group() takes a bare name. Adding a value
    // that the group already has is an error to the server and gives false.
    Client client;
    Outcome outcome = as_manager(*this, &client);
    if (outcome.ok()) outcome = client.modify(group, LDAP_MOD_ADD, attribute, {member});
    return outcome.ok() || fail("cannot add " + member + " to " + group + " (" + attribute +
                                "): " + outcome.message);
}

bool Ds389::add_aci(const std::string &dn, const std::string &aci) {
    Client client;
    Outcome outcome = as_manager(*this, &client);
    // Adds to the instructions already on the entry; remove_acis() is the way to start from none.
    if (outcome.ok()) outcome = client.modify(dn, LDAP_MOD_ADD, "aci", {aci});
    return outcome.ok() || fail("cannot add the ACI to " + dn + ": " + outcome.message);
}

bool Ds389::remove_acis(const std::string &dn) {
    Client client;
    Outcome outcome = as_manager(*this, &client);
    // The empty list makes Client::modify() send no values, which deletes the whole attribute.
    if (outcome.ok()) outcome = client.modify(dn, LDAP_MOD_DELETE, "aci", {});
    /* 16: noSuchAttribute, the entry had none. */
    return outcome.ok() || outcome.rc == LDAP_NO_SUCH_ATTRIBUTE ||
           fail("cannot remove the ACIs of " + dn + ": " + outcome.message);
}

bool Ds389::add_entry(const std::string &dn, const Entry &attributes) {
    Client client;
    Outcome outcome = as_manager(*this, &client);
    if (outcome.ok()) outcome = client.add(dn, attributes);
    return outcome.ok() || fail("cannot add " + dn + ": " + outcome.message);
}

bool Ds389::read_entry(const std::string &dn, const std::vector<std::string> &attributes,
                       Entry *entry) {
    Client client;
    std::vector<std::pair<std::string, Entry>> found;
    Outcome outcome = as_manager(*this, &client);
    if (outcome.ok()) {
        outcome = client.search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, &found);
    }
    // A base search finds one entry or none. Anything else fails and leaves *entry as it was.
    if (!outcome.ok() || found.size() != 1) {
        return fail("cannot read " + dn + ": " + outcome.message);
    }
    *entry = found[0].second;
    return true;
}

/* --- Client ------------------------------------------------------------ */

namespace {

// Call this straight after the operation: the diagnostic message is kept in the handle and belongs
// to the latest result. The server's own text is preferred, stripped of trailing newlines and
// spaces; without one the library's name for rc is used. The message is the library's memory and
// is released here.
Outcome outcome_of(LDAP *ld, int rc) {
    Outcome outcome;
    outcome.rc = rc;
    char *message = nullptr;
    if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == 0 &&
        message != nullptr && *message != '\0') {
        outcome.message = message;
        while (!outcome.message.empty() &&
               (outcome.message.back() == '\n' || outcome.message.back() == ' ')) {
            outcome.message.pop_back();
        }
    } else {
        outcome.message = ldap_err2string(rc);
    }
    ldap_memfree(message);
    return outcome;
}

} /* namespace */

Client::~Client() { close(); }

void Client::close() {
    // Frees the handle even if no bind ever succeeded. Setting ld_ to null lets close() be
    // repeated and makes the operations below answer "not connected".
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
}

Outcome Client::bind(const Ds389 &server, Transport transport, const std::string &dn,
                     const std::string &password) {
    // Any earlier connection is given up first, even if the new bind then fails. After a refused
    // bind ld_ stays set, so callers must look at the Outcome before they go on.
    close();
    std::string uri = server.server_uri(transport);
    if (ldap_initialize(&ld_, uri.c_str()) != LDAP_SUCCESS) {
        ld_ = nullptr;
        return {LDAP_PARAM_ERROR, "cannot initialise " + uri};
    }
    int version = LDAP_VERSION3;
    // Ten seconds each for connecting and for waiting on an answer, so a server that hangs cannot
    // block a test for good.
    struct timeval timeout = {10, 0};
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &timeout);
    // Referrals are returned and not followed, so the answers come from this server alone.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (transport != Transport::kPlain) {
        std::string ca = server.ca_file();
        int demand = LDAP_OPT_X_TLS_DEMAND;
        int fresh = 0;
        ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
        ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        // Has to come after the other TLS options: it builds a new context from them, and later
        // changes would not reach it. The 0 asks for a client's context.
        ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    }
    if (transport == Transport::kStartTls) {
        // The upgrade happens before the bind, so the password is sent encrypted; if it fails,
        // nothing is sent. With ldaps the encryption is there from the connection's start.
        int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) return outcome_of(ld_, rc);
    }
    struct berval secret = berval_of(password);
    // An empty dn is passed as null, which together with an empty password makes an anonymous
    // bind.
    int rc = ldap_sasl_bind_s(ld_, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &secret,
                              nullptr, nullptr, nullptr);
    return outcome_of(ld_, rc);
}

Outcome Client::password_modify(const std::string &user_dn, const std::string &old_password,
                                const std::string &new_password) {
    if (ld_ == nullptr) return {LDAP_PARAM_ERROR, "not connected"};
    struct berval user = berval_of(user_dn);
    struct berval old_value = berval_of(old_password);
    struct berval new_value = berval_of(new_password);
    struct berval generated = {0, nullptr};
    // An empty user_dn leaves the choice to the server, which takes the bound user, and an empty
    // old password is left out of the request. The new one is always passed on. A server may
    // answer with a password it generated, which the library allocates and this frees.
    int rc = ldap_passwd_s(ld_, user_dn.empty() ? nullptr : &user,
                           old_password.empty() ? nullptr : &old_value, &new_value, &generated,
                           nullptr, nullptr);
    ldap_memfree(generated.bv_val);
    return outcome_of(ld_, rc);
}

Outcome Client::search(const std::string &base, int scope, const std::string &filter,
                       const std::vector<std::string> &attributes,
                       std::vector<std::pair<std::string, Entry>> *entries) {
    if (ld_ == nullptr) return {LDAP_PARAM_ERROR, "not connected"};
    std::vector<char *> names;
    for (const std::string &name : attributes) names.push_back(const_cast<char *>(name.c_str()));
    names.push_back(nullptr);
    LDAPMessage *result = nullptr;
    // No attribute names means a null list, which asks for all user attributes; operational ones
    // have to be named.
    int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(),
                               attributes.empty() ? nullptr : names.data(), 0, nullptr, nullptr,
                               nullptr, 0, &result);
    // Earlier content is dropped even when the search fails. Entries that came before an error,
    // such as a size limit, are still collected, so rc has to be looked at as well.
    entries->clear();
    for (LDAPMessage *message = ldap_first_entry(ld_, result); message != nullptr;
         message = ldap_next_entry(ld_, message)) {
        char *dn = ldap_get_dn(ld_, message);
        Entry entry;
        BerElement *ber = nullptr;
        for (char *name = ldap_first_attribute(ld_, message, &ber); name != nullptr;
             name = ldap_next_attribute(ld_, message, ber)) {
            struct berval **values = ldap_get_values_len(ld_, message, name);
            // The key is the name as the server spelled it. An attribute returned without values
            // still gets an entry, with an empty list.
            std::vector<std::string> &list = entry[name];
            for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
                // The length is given explicitly, so binary values with zero bytes arrive whole.
                list.emplace_back(values[i]->bv_val, values[i]->bv_len);
            }
            ldap_value_free_len(values);
            ldap_memfree(name);
        }
        // The 0 keeps the buffer, which belongs to the message and goes with ldap_msgfree().
        ber_free(ber, 0);
        entries->push_back({dn != nullptr ? dn : "", entry});
        ldap_memfree(dn);
    }
    Outcome outcome = outcome_of(ld_, rc);
    ldap_msgfree(result);
    return outcome;
}

Outcome Client::modify(const std::string &dn, int op, const std::string &attribute,
                       const std::vector<std::string> &values) {
    if (ld_ == nullptr) return {LDAP_PARAM_ERROR, "not connected"};
    std::vector<struct berval> storage;
    for (const std::string &value : values) storage.push_back(berval_of(value));
    // A second pass, because storage may move its elements while it grows and would leave earlier
    // pointers dangling.
    std::vector<struct berval *> pointers;
    for (struct berval &value : storage) pointers.push_back(&value);
    pointers.push_back(nullptr);
    LDAPMod mod;
    mod.mod_op = op | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char *>(attribute.c_str());
    // Null stands for "no values": with a delete or replace operation it removes the attribute as
    // a whole.
    mod.mod_bvalues = values.empty() ? nullptr : pointers.data();
    LDAPMod *mods[] = {&mod, nullptr};
    return outcome_of(ld_, ldap_modify_ext_s(ld_, dn.c_str(), mods, nullptr, nullptr));
}

Outcome Client::add(const std::string &dn, const Entry &attributes) {
    if (ld_ == nullptr) return {LDAP_PARAM_ERROR, "not connected"};
    std::vector<std::vector<struct berval>> storage;
    std::vector<std::vector<struct berval *>> pointers;
    std::vector<LDAPMod> mods;
    // Room is made up front, so the outer vectors do not move while the loop stores pointers to
    // what they hold. The texts themselves stay in attributes, which lives until the call returns.
    storage.reserve(attributes.size());
    pointers.reserve(attributes.size());
    mods.reserve(attributes.size());
    for (const auto &pair : attributes) {
        storage.emplace_back();
        for (const std::string &value : pair.second) storage.back().push_back(berval_of(value));
        pointers.emplace_back();
        for (struct berval &value : storage.back()) pointers.back().push_back(&value);
        pointers.back().push_back(nullptr);
        LDAPMod mod;
        mod.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char *>(pair.first.c_str());
        mod.mod_bvalues = pointers.back().data();
        mods.push_back(mod);
    }
    // The list of pointers is built only when mods is complete, and ends with the null the library
    // looks for.
    std::vector<LDAPMod *> list;
    for (LDAPMod &mod : mods) list.push_back(&mod);
    list.push_back(nullptr);
    return outcome_of(ld_, ldap_add_ext_s(ld_, dn.c_str(), list.data(), nullptr, nullptr));
}

Outcome Client::remove(const std::string &dn) {
    if (ld_ == nullptr) return {LDAP_PARAM_ERROR, "not connected"};
    // LDAP deletes one entry at a time and refuses one that has others below it, so a tree has to
    // be removed from its leaves up.
    return outcome_of(ld_, ldap_delete_ext_s(ld_, dn.c_str(), nullptr, nullptr));
}

// Attribute names ignore case in LDAP, so asking for "memberof" finds "memberOf". A missing
// attribute, one without values and one whose first value is empty all give "".
std::string first_value(const Entry &entry, const std::string &attribute) {
    for (const auto &pair : entry) {
        if (strcasecmp(pair.first.c_str(), attribute.c_str()) == 0 && !pair.second.empty())
            return pair.second[0];
    }
    return "";
}

// Returns the spelling the server used, for tests that care about it. Unlike first_value(), it
// also finds an attribute that has no values.
std::string attribute_name(const Entry &entry, const std::string &attribute) {
    for (const auto &pair : entry) {
        if (strcasecmp(pair.first.c_str(), attribute.c_str()) == 0) return pair.first;
    }
    return "";
}

} /* namespace dstest */
