/*
 * Runs a throwaway Samba AD domain controller for tests and gives them LDAP helpers to fill and
 * inspect it. start() provisions a new temporary folder, edits the database files while no server
 * runs, then forks samba and waits until an ldaps bind as Administrator works; the schema is
 * loaded after that, over LDAP. The account helpers share one cached administrator connection,
 * which admin() checks and renews. Failures are reported as false, null or an LDAP code, most with
 * a text kept in error_. The destructor stops the process, then deletes the folder.
 */
#include "samba_dc.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <ldap.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

extern char **environ;

namespace adtest {

namespace {

// These are full paths because posix_spawn and execve do not search PATH.
constexpr char kSamba[] = "/usr/sbin/samba";
constexpr char kSambaTool[] = "/usr/bin/samba-tool";
constexpr char kLdbAdd[] = "/usr/bin/ldbadd";
constexpr char kLdbModify[] = "/usr/bin/ldbmodify";
constexpr char kLdapModify[] = "/usr/bin/ldapmodify";
/* samba-tool refuses to provision without the schema files of this
 * package (samba-ad-provision on Debian). */
constexpr char kProvisionData[] =
    "/usr/share/samba/setup/ad-schema/AD_DS_Attributes__Windows_Server_2012_R2.ldf";
constexpr int kStartSeconds = 60;

// nanosleep writes the time left back into `pause`, so a sleep broken by a signal goes on with the
// rest instead of starting over. 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

// Replaces the whole file. The mode counts only when the file is created; one that exists keeps
// its own. A short write or a failing close makes the result false, and the file may then hold
// only part of the text.
bool write_text(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// A file that cannot be opened gives an empty string, just as an empty file does; callers that
// care must test for that.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Callback for nftw. It returns 0 even when remove() fails, since another value would end the walk
// and leave the rest of the tree behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// Standard base64 with padding, used for LDIF values. Bytes go through unsigned char first, so
// that those from 0x80 up do not spread sign bits over the other fields of the 24-bit group.
std::string base64(const std::string &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One or two bytes are left over. "M" (0x4d) gives v = 0x4d0000 and the digits 19 and 16, so
    // "TQ=="; "Ma" fills a third digit and gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

/* A password that meets any complexity rule Samba has: upper and lower
 * case, digits and punctuation, 24 characters. */
bool random_password(std::string *password) {
    static const char lower[] = "abcdefghijkmnopqrstuvwxyz";
    static const char upper[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
    unsigned char bytes[20];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // The fixed start supplies upper case, lower case, punctuation and a digit whatever the random
    // bytes are; the 20 letters after it carry the randomness.
    std::string out = "Tv#7";
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // sizeof counts the closing NUL of the alphabet, hence the - 1; without it a NUL could
        // land in the password. The result is plain ASCII.
        out += (i % 2 == 0) ? lower[bytes[i] % (sizeof lower - 1)]
                            : upper[bytes[i] % (sizeof upper - 1)];
    }
    *password = out;
    return true;
}

/* Runs a program to its end with its output appended to `log` and
 * `extra_environment` added; true when it exits with 0. */
bool run(const std::vector<std::string> &arguments, const std::string &log,
         const std::vector<std::string> &extra_environment = {}) {
    // argv and envp only borrow the strings' memory, so `arguments` and `extra_environment` must
    // stay unchanged until posix_spawn has returned. arguments[0] must be there and be a full
    // path.
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    // The extra variables go ahead of the inherited ones, because a lookup with getenv takes the
    // first match; an inherited variable of the same name is thereby overridden.
    std::vector<char *> envp;
    for (const std::string &variable : extra_environment)
        envp.push_back(const_cast<char *>(variable.c_str()));
    for (char **variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets an empty standard input, so a tool that asks a question sees end of file
    // instead of hanging. Error output shares the log's descriptor and so stays in order with
    // standard output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. No child is left to wait for here, and the
    // log may not exist.
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A program killed by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Has to be called before the first operation on the handle, as libldap connects only then. The 5
// s limits keep a server that accepts but does not answer from blocking a test, and referrals are
// not followed to other servers.
void set_common_options(LDAP *ld) {
    int version = LDAP_VERSION3;
    struct timeval timeout = {5, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
}

// Returns the server's text for the last operation on this handle, so it must be read before
// another call or an unbind. libldap allocates the string and the caller frees it.
std::string diagnostic_of(LDAP *ld) {
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    std::string out = text != nullptr ? text : "";
    ldap_memfree(text);
    return out;
}

std::string container_or(const std::string &container, const std::string &fallback) {
    return container.empty() ? fallback : container;
}

} /* namespace */

// Each pair is an address and its names, full and short with a space between, as in a line of a
// hosts file.
std::vector<std::pair<std::string, std::string>> hosts() {
    return {{kAddress, std::string(kHost) + " dc1"}};
}

// `why` is written only when the result is false, and names the first thing found missing.
bool samba_available(std::string *why) {
    for (const char *program : {kSamba, kSambaTool, kLdbAdd, kLdbModify, kLdapModify}) {
        if (access(program, X_OK) != 0) {
            *why = std::string(program) +
                   " is not installed (apt-get install samba samba-ad-provision ldb-tools "
                   "ldap-utils)";
            return false;
        }
    }
    if (access(kProvisionData, R_OK) != 0) {
        *why = "Samba's provisioning data is not installed (apt-get install samba-ad-provision)";
        return false;
    }
    return true;
}

// Builds the form AD wants for unicodePwd: the password in double quotes, as UTF-16 little-endian
// without a byte order mark. The input is decoded from UTF-8 by hand; on malformed input the
// result is false and `value` stays as it was.
bool unicode_pwd(const std::string &password, std::string *value) {
    std::string quoted = "\"" + password + "\"";
    std::string out;
    for (size_t i = 0; i < quoted.size();) {
        unsigned char c = static_cast<unsigned char>(quoted[i]);
        unsigned long code = 0;
        // The leading bits of the first byte give the length of the sequence: 0xc3 >> 5 is 6, so
        // two bytes. A continuation byte in first place matches none of the cases and gets 0,
        // which is refused below.
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        // The closing quote is part of `quoted`, so a sequence cut off at the password's end
        // either runs past the size here or meets the quote, which fails the continuation test
        // below.
        if (length == 0 || i + length > quoted.size()) return false;
        // Masks off the length bits: 0x1f, 0x0f or 0x07 for two, three or four bytes. For c3 a9
        // this leaves 3, then 3 << 6 | 0x29 = 0xe9, written as the bytes e9 00.
        code = length == 1 ? c : c & (0xffu >> (length + 1));
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(quoted[i + k]);
            if ((next >> 6) != 2) return false;
            code = (code << 6) | (next & 0x3fu);
        }
        i += length;
        auto unit = [&out](unsigned long u) {
            out += static_cast<char>(u & 0xff);
            out += static_cast<char>((u >> 8) & 0xff);
        };
        // Code points past 0xffff need a surrogate pair. 0x1f600 less 0x10000 is 0xf600; its upper
        // bits give 0xd83d and its lower ten 0xde00.
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xd800 + (code >> 10));
            unit(0xdc00 + (code & 0x3ff));
        } else {
            unit(code);
        }
    }
    *value = out;
    return true;
}

// The process is stopped first so that it no longer writes into the tree being deleted. FTW_DEPTH
// visits a folder after its contents, when remove() can succeed, and FTW_PHYS keeps the walk from
// following links out of it. An empty folder_ means start() never made one.
SambaDc::~SambaDc() {
    stop();
    if (!folder_.empty()) nftw(folder_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Returns false every time, so that callers can write `return fail(...)` or `ok || fail(...)`. A
// later message replaces an earlier one.
bool SambaDc::fail(const std::string &why) {
    error_ = why;
    return false;
}

std::string SambaDc::url() const { return server_uri() + "/" + kBaseDn; }

std::string SambaDc::server_uri() const { return std::string("ldaps://") + kHost; }

// Gives at most the last 3000 bytes, where the reason for a failed start is usually found; empty
// when there is no log yet.
std::string SambaDc::log_tail() const {
    std::string all = read_text(folder_ + "/samba.log");
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

// Runs a tool with its log in the DC's folder. Logs are appended to, so two calls with one log
// name share a file, and the 1500 bytes quoted in the error can include output of the earlier
// call.
bool SambaDc::run_tool(const std::vector<std::string> &arguments, const std::string &log_name) {
    std::string log = folder_ + "/" + log_name;
    if (run(arguments, log)) return true;
    std::string text = read_text(log);
    if (text.size() > 1500) text = text.substr(text.size() - 1500);
    return fail(arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : "") + " failed (" +
                log + "):\n" + text);
}

// Creates the domain's files and adjusts smb.conf; nothing is running yet. It must come before
// every step that opens private/sam.ldb or etc/smb.conf under the folder.
bool SambaDc::provision() {
    std::string d = folder_;
    /* Everything Samba writes stays in the folder: without these it would
     * use /run/samba and /var/log/samba, shared with the machine. Only the
     * LDAP server (and the KDC when asked for) runs; the DC is the one
     * address of its own. */
    std::vector<std::string> arguments = {
        kSambaTool,
        "domain",
        "provision",
        "--targetdir=" + d,
        "--realm=SAMDOM.EXAMPLE.COM",
        "--domain=SAMDOM",
        "--server-role=dc",
        "--dns-backend=NONE",
        "--host-name=dc1",
        "--option=interfaces = " + std::string(kAddress),
        "--option=bind interfaces only = yes",
        std::string("--option=server services = ") + (options_.kdc ? "ldap kdc" : "ldap"),
        "--option=pid directory = " + d + "/run",
        "--option=ncalrpc dir = " + d + "/ncalrpc",
        "--option=winbindd socket directory = " + d + "/winbindd",
        "--option=ntp signd socket directory = " + d + "/ntp",
        "--option=log file = " + d + "/log.%m",
        "--option=panic action = "};
    if (options_.schema) arguments.push_back("--option=dsdb:schema update allowed = yes");
    /* Without --adminpass samba-tool picks a random password and logs it;
     * it is replaced at once (set_admin_password) and its line removed
     * from the log. */
    bool ok = run_tool(arguments, "provision.log");
    // The log is filtered before the result is looked at, so that the password line also goes when
    // provisioning failed after printing it.
    std::string log = read_text(d + "/provision.log");
    std::istringstream lines(log);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (line.find("password:") == std::string::npos) kept += line + "\n";
    }
    write_text(d + "/provision.log", kept, 0600);
    if (!ok) {
        // This replaces the message run_tool stored, which was cut from the log before the
        // password lines were taken out.
        return fail("samba-tool domain provision failed:\n" +
                    kept.substr(kept.size() > 1500 ? kept.size() - 1500 : 0));
    }
    /* By default Samba takes a user's previous password for another hour
     * after a change or reset, simple binds included; samba-tool does not
     * write this option into smb.conf, so it goes in here. */
    std::string conf = read_text(d + "/etc/smb.conf");
    size_t global = conf.find("[global]\n");
    if (global == std::string::npos) return fail("no [global] in " + d + "/etc/smb.conf");
    // 9 is the length of "[global]\n", so the option becomes the first line inside that section.
    // The next insert uses the same offset and lands above this one, still in the section.
    conf.insert(global + 9, "\told password allowed period = 0\n");
    if (!options_.require_strong_auth.empty()) {
        conf.insert(global + 9,
                    "\tldap server require strong auth = " + options_.require_strong_auth + "\n");
    }
    if (!write_text(d + "/etc/smb.conf", conf, 0644)) return fail("cannot write smb.conf");
    // This is the pid directory named in the provisioning options. mkdir must create it: one that
    // exists already counts as a failure.
    return mkdir((d + "/run").c_str(), 0700) == 0 || fail("cannot make " + d + "/run");
}

// Writes the new password straight into sam.ldb, so samba needs no running server and no knowledge
// of the old password. bind() through admin(), spawn_and_wait() and load_schema() rely on
// admin_password_ being set here.
bool SambaDc::set_admin_password() {
    if (!random_password(&admin_password_)) return fail("no random bytes");
    std::string value;
    // The result needs no check, as random_password gives ASCII only. The value contains NUL
    // bytes, which is why the LDIF below has it in base64, marked by the double colon.
    unicode_pwd(admin_password_, &value);
    std::string ldif = "dn: " + admin_dn() +
                       "\nchangetype: modify\nreplace: unicodePwd\nunicodePwd:: " + base64(value) +
                       "\n-\n";
    std::string path = folder_ + "/private/admin-password.ldif";
    if (!write_text(path, ldif, 0600)) return fail("cannot write " + path);
    bool ok = run_tool({kLdbModify, "-H", folder_ + "/private/sam.ldb", path}, "admin.log");
    // The file holds the password, so it goes whether or not ldbmodify succeeded.
    unlink(path.c_str());
    return ok;
}

// Adds many users and one group holding them all in a single ldbadd run, without LDAP. The order
// in the file matters: the organizational unit comes before the entries under it, and the users
// before the group that refers to them.
bool SambaDc::load_bulk() {
    std::ostringstream ldif;
    ldif << "dn: " << kBulkDn << "\nobjectClass: organizationalUnit\n\n";
    char name[32];
    for (int i = 0; i < options_.bulk_users; ++i) {
        // Pads to four digits, so 7 gives bulk0007; from 10000 on the names just grow longer and
        // still fit the buffer. The member loop below must use the same format, or the group would
        // name users that do not exist.
        snprintf(name, sizeof name, "bulk%04d", i);
        ldif << "dn: CN=" << name << "," << kBulkDn
             << "\nobjectClass: user\nsAMAccountName: " << name << "\n\n";
    }
    // The record ends with one newline, not two, because the member lines that follow belong to
    // it; a blank line would close it.
    ldif << "dn: CN=" << options_.bulk_group << "," << kBulkDn
         << "\nobjectClass: group\nsAMAccountName: " << options_.bulk_group << "\n";
    for (int i = 0; i < options_.bulk_users; ++i) {
        snprintf(name, sizeof name, "bulk%04d", i);
        ldif << "member: CN=" << name << "," << kBulkDn << "\n";
    }
    std::string path = folder_ + "/bulk.ldif";
    if (!write_text(path, ldif.str(), 0600)) return fail("cannot write " + path);
    return run_tool({kLdbAdd, "-H", folder_ + "/private/sam.ldb", path}, "bulk.log");
}

// Edits the policy in sam.ldb itself, so it does not need the server. A maximum age of 0 means
// passwords do not expire; both lockout times are in minutes.
bool SambaDc::set_policy(const PasswordPolicy &policy) {
    return run_tool(
        {kSambaTool, "domain", "passwordsettings", "set", "-H", folder_ + "/private/sam.ldb",
         std::string("--complexity=") + (policy.complexity ? "on" : "off"),
         "--history-length=" + std::to_string(policy.history_length),
         "--min-pwd-length=" + std::to_string(policy.min_length),
         "--min-pwd-age=" + std::to_string(policy.min_age_days), "--max-pwd-age=0",
         "--account-lockout-threshold=" + std::to_string(policy.lockout_threshold),
         "--account-lockout-duration=30", "--reset-account-lockout-after=30"},
        "policy.log");
}

// Turns the binary objectSid into its S-... text. An entry that cannot be read, a missing
// attribute and a wrong length all give an empty string.
std::string SambaDc::sid(const std::string &dn) {
    std::string bytes = value(dn, "objectSid");
    /* Revision, count of sub-authorities, a 48-bit authority (big-endian),
     * then each sub-authority as 32 bits little-endian. */
    if (bytes.size() < 8) return "";
    size_t count = static_cast<unsigned char>(bytes[1]);
    // The length must agree exactly with the count byte, which keeps the loop below inside the
    // string. Two sub-authorities need 8 + 4 * 2 = 16 bytes.
    if (bytes.size() != 8 + 4 * count) return "";
    unsigned long long authority = 0;
    for (size_t i = 2; i < 8; ++i)
        authority = authority << 8 | static_cast<unsigned char>(bytes[i]);
    std::string text = "S-" + std::to_string(static_cast<unsigned char>(bytes[0])) + "-" +
                       std::to_string(authority);
    // Counts i from 3 down to 0 so that the highest byte of the little-endian number goes in
    // first. After 01 02 00 00 00 00 00 05, the parts 20 00 00 00 and 20 02 00 00 complete
    // S-1-5-32-544.
    for (size_t k = 0; k < count; ++k) {
        unsigned long part = 0;
        for (size_t i = 4; i-- > 0;)
            part = part << 8 | static_cast<unsigned char>(bytes[8 + 4 * k + i]);
        text += "-" + std::to_string(part);
    }
    return text;
}

// `ace` is one or more entries in SDDL form. samba-tool changes sam.ldb directly, so the
// administrator connection is not used.
bool SambaDc::add_ace(const std::string &dn, const std::string &ace) {
    return run_tool({kSambaTool, "dsacl", "set", "-H", folder_ + "/private/sam.ldb",
                     "--objectdn=" + dn, "--sddl=" + ace},
                    "dsacl.log");
}

bool SambaDc::add_ldap_principal() {
    /* A DC's ldap/ service principal is added by samba_spnupdate, which
     * runs with the dnsupdate service (not run here); provisioning names
     * only HOST/. Without it the KDC gives no ticket for the LDAP server. */
    std::string ldif = std::string("dn: CN=DC1,OU=Domain Controllers,") + kBaseDn +
                       "\nchangetype: modify\nadd: servicePrincipalName\nservicePrincipalName: "
                       "ldap/" +
                       kHost + "\nservicePrincipalName: ldap/DC1\n-\n";
    std::string path = folder_ + "/spn.ldif";
    if (!write_text(path, ldif, 0600)) return fail("cannot write " + path);
    return run_tool({kLdbModify, "-H", folder_ + "/private/sam.ldb", path}, "spn.log");
}

bool SambaDc::export_keytab(const std::string &principal, const std::string &path) {
    /* exportkeytab takes no -H: it reads the sam.ldb of the DC's smb.conf. */
    if (!run_tool({kSambaTool, "domain", "exportkeytab", path, "--principal=" + principal, "-s",
                   folder_ + "/etc/smb.conf"},
                  "keytab.log"))
        return false;
    // A keytab holds the principal's keys, so only the owner may read it.
    return chmod(path.c_str(), 0600) == 0 || fail("cannot chmod " + path);
}

// Brings the DC up from nothing. If a step fails the rest is skipped and the folder stays, so its
// logs can be read until the destructor removes it.
bool SambaDc::start(const SambaOptions &options) {
    std::string why;
    if (!samba_available(&why)) return fail(why);
    if (running()) return fail("the DC is running already");
    options_ = options;
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrel-samba-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a buffer of its own that ends in
    // NUL. The folder it makes is open to its owner only.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return fail("cannot make a folder from " + pattern);
    folder_ = name.data();
    // The order is fixed: provisioning makes the files the later steps edit. Password, policy,
    // bulk entries and service principal go in before the server starts; the schema needs a server
    // that already answers.
    if (!provision() || !set_admin_password() || !set_policy(options_.policy)) return false;
    if (options_.bulk_users > 0 && !load_bulk()) return false;
    if (options_.kdc && !add_ldap_principal()) return false;
    if (!spawn_and_wait() || !check_certificate()) return false;
    return !options_.schema || load_schema();
}

bool SambaDc::spawn_and_wait() {
    std::string conf = folder_ + "/etc/smb.conf";
    std::string log = folder_ + "/samba.log";
    /* -i: the foreground, logging to standard output; -M single: one
     * process, which ends with its parent. */
    const char *argv[] = {kSamba, "-s", conf.c_str(), "-i", "-M", "single", nullptr};
    // Taken before the fork, so that the child can tell whether its parent is still the one that
    // started it.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return fail(std::string("cannot run samba: ") + strerror(errno));
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // After a fork the child leaves with _exit, which runs none of the parent's exit handlers
        // and does not flush its copied stdio buffers a second time.
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        // The kernel kills samba when the thread that forked it ends, so the thread calling
        // start() must outlive the DC. If the parent died before prctl took effect no signal would
        // come; the getppid test catches that.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
        execve(kSamba, const_cast<char **>(argv), environ);
        _exit(127);
    }
    pid_ = pid;
    struct timespec begun;
    // The monotonic clock is not moved by changes to the system time.
    clock_gettime(CLOCK_MONOTONIC, &begun);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its number may be reused, so it is forgotten here;
            // otherwise stop() could signal an unrelated process.
            pid_ = -1;
            return fail("samba ended at start (status " + std::to_string(status) + "):\n" +
                        log_tail());
        }
        /* The certificate and its CA appear when samba first starts. */
        if (access(ca_file().c_str(), R_OK) == 0) {
            LDAP *ld = nullptr;
            // Readiness is a real bind, which shows that the port, TLS and the new password all
            // work. The connection served only as a test and is closed; admin() opens its own
            // later.
            if (bind(admin_upn(), admin_password_, &ld) == LDAP_SUCCESS) {
                ldap_unbind_ext_s(ld, nullptr, nullptr);
                return true;
            }
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Compares whole seconds only, so the loop gives up somewhat after 60 s, never before.
        if (now.tv_sec - begun.tv_sec > kStartSeconds) break;
        sleep_ms(100);
    }
    // stop() comes before fail() because it may set an error of its own, which the message below
    // then replaces; the log tail also gains what samba wrote while ending.
    stop();
    return fail("samba did not take an ldaps bind as Administrator within " +
                std::to_string(kStartSeconds) + " s:\n" + log_tail());
}

bool SambaDc::check_certificate() {
    std::string path = folder_ + "/private/tls/cert.pem";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) return fail("no certificate at " + path);
    X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (certificate == nullptr) return fail("cannot read the certificate " + path);
    /* Samba's own certificate names the host in its subject's CN only (no
     * subjectAltName), in capitals; clients compare names without case. */
    bool names_host = X509_check_host(certificate, kHost, 0, 0, nullptr) == 1;
    X509_free(certificate);
    return names_host || fail(path + " does not name " + kHost);
}

// Loads the schema extension through the running server, as Administrator. It uses run() instead
// of run_tool() because ldapmodify needs the CA file in its environment.
bool SambaDc::load_schema() {
    std::string text = read_text(std::string(TAVREL_LDAP_DIR) + "/active-directory-schema.ldif");
    if (text.empty()) return fail("cannot read active-directory-schema.ldif");
    /* ldifde's -c DC=X <root>: DC=X stands for the forest root at the end
     * of a DN. */
    std::string out;
    std::istringstream lines(text);
    std::string line;
    const std::string placeholder = ",DC=X";
    while (std::getline(lines, line)) {
        // Only the end of a line is replaced: "CN=Schema,CN=Configuration,DC=X" gets kBaseDn in
        // place of DC=X, while DC=X in the middle of a line stays.
        if (line.size() >= placeholder.size() &&
            line.compare(line.size() - placeholder.size(), placeholder.size(), placeholder) == 0)
            line = line.substr(0, line.size() - placeholder.size()) + "," + kBaseDn;
        out += line + "\n";
    }
    std::string ldif = folder_ + "/schema.ldif";
    std::string secret = folder_ + "/private/admin-password";
    // ldapmodify -y takes the file's whole content as the password, so it is written without a
    // newline. The file also keeps the password off the command line, where other processes could
    // see it.
    if (!write_text(ldif, out, 0600) || !write_text(secret, admin_password_, 0600))
        return fail("cannot write the schema's files");
    /* Over LDAP each record is a transaction of its own, so that
     * schemaUpdateNow makes the new attributes usable by the classes after
     * them (ldbmodify on sam.ldb runs the file as one transaction). */
    bool ok =
        run({kLdapModify, "-x", "-H", server_uri(), "-D", admin_upn(), "-y", secret, "-f", ldif},
            folder_ + "/schema.log", {"LDAPTLS_CACERT=" + ca_file()});
    unlink(secret.c_str());
    return ok || fail("ldapmodify could not load the schema extension:\n" +
                      read_text(folder_ + "/schema.log"));
}

// Can be called at any time and more than once. It also drops the administrator connection, which
// would be of no use without the server.
bool SambaDc::stop() {
    if (admin_ld_ != nullptr) {
        ldap_unbind_ext_s(admin_ld_, nullptr, nullptr);
        admin_ld_ = nullptr;
    }
    // This test also matters for kill() below, where 0 or -1 would address a whole group of
    // processes or all that may be signalled.
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    // 500 rounds of 20 ms make 10 s. ECHILD means the child was already reaped elsewhere, which
    // counts as stopped.
    for (int waited = 0; waited < 10000; waited += 20) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        sleep_ms(20);
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    // The process is gone by now, but the result is still false so that a test notices the unclean
    // end.
    return fail("samba did not stop within 10 s; killed");
}

// Simple bind over ldaps that returns the LDAP result code. `ld` is set only on success and then
// belongs to the caller, who must unbind it; on failure the handle is closed here. Does not touch
// error_.
int SambaDc::bind(const std::string &who, const std::string &password, LDAP **ld,
                  std::string *diagnostic) {
    LDAP *connection = nullptr;
    int rc = ldap_initialize(&connection, server_uri().c_str());
    if (rc != LDAP_SUCCESS) return rc;
    set_common_options(connection);
    std::string ca = ca_file();
    int require = LDAP_OPT_X_TLS_DEMAND;
    int fresh = 0;
    ldap_set_option(connection, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
    ldap_set_option(connection, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    // Must come after the two TLS options above: it builds a new context from them, and settings
    // made later would not be in it. The 0 asks for a client context.
    ldap_set_option(connection, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    struct berval secret = {password.size(), const_cast<char *>(password.data())};
    rc = ldap_sasl_bind_s(connection, who.c_str(), LDAP_SASL_SIMPLE, &secret, nullptr, nullptr,
                          nullptr);
    // Read before the unbind below, which frees the handle holding the text.
    if (diagnostic != nullptr) *diagnostic = diagnostic_of(connection);
    if (rc == LDAP_SUCCESS) {
        *ld = connection;
    } else {
        ldap_unbind_ext_s(connection, nullptr, nullptr);
    }
    return rc;
}

// Returns the shared administrator connection, or null with error_ set. It belongs to this object
// and callers must not unbind it. Each call costs a small search, and a broken connection is
// replaced by a new bind, so tests need not care about one the server closed.
LDAP *SambaDc::admin() {
    if (admin_ld_ != nullptr) {
        /* A cheap search shows whether the kept connection still works. */
        LDAPMessage *result = nullptr;
        // "1.1" asks for no attributes, and the empty base names the root DSE, so the answer is as
        // small as it gets.
        const char *none[] = {"1.1", nullptr};
        int rc =
            ldap_search_ext_s(admin_ld_, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                              const_cast<char **>(none), 0, nullptr, nullptr, nullptr, 0, &result);
        ldap_msgfree(result);
        if (rc == LDAP_SUCCESS) return admin_ld_;
        ldap_unbind_ext_s(admin_ld_, nullptr, nullptr);
        admin_ld_ = nullptr;
    }
    std::string diagnostic;
    int rc = bind(admin_upn(), admin_password_, &admin_ld_, &diagnostic);
    if (rc != LDAP_SUCCESS) {
        admin_ld_ = nullptr;
        fail("cannot bind as Administrator: " + std::string(ldap_err2string(rc)) + " " +
             diagnostic);
    }
    return admin_ld_;
}

namespace {

/* Attribute/value lists for ldap_add_ext_s and ldap_modify_ext_s. */
struct Mods {
    std::vector<int> ops;
    std::vector<std::string> types;
    std::vector<std::vector<std::string>> values;
    std::vector<std::vector<struct berval>> bervals;
    std::vector<std::vector<struct berval *>> pointers;
    std::vector<LDAPMod> mods;

    void op(int operation, const std::string &type, const std::vector<std::string> &list) {
        ops.push_back(operation);
        types.push_back(type);
        values.push_back(list);
    }
    /* The null-terminated array; valid while this object lives unchanged. */
    std::vector<LDAPMod *> build() {
        // All outer vectors get their final size before an address is taken, since growing them
        // later would move what the pointers refer to.
        bervals.assign(values.size(), {});
        pointers.assign(values.size(), {});
        mods.assign(values.size(), LDAPMod());
        std::vector<LDAPMod *> out;
        for (size_t i = 0; i < values.size(); ++i) {
            for (std::string &v : values[i])
                bervals[i].push_back({v.size(), const_cast<char *>(v.data())});
            // Runs only after bervals[i] is complete; a push_back after taking an address could
            // move the elements and leave the pointer dangling.
            for (struct berval &b : bervals[i]) pointers[i].push_back(&b);
            pointers[i].push_back(nullptr);
            // LDAP_MOD_BVALUES makes libldap use values with a length. Plain C strings would end
            // at the first NUL, and in unicodePwd every ASCII character has one: "A" is 41 00.
            mods[i].mod_op = ops[i] | LDAP_MOD_BVALUES;
            mods[i].mod_type = const_cast<char *>(types[i].c_str());
            mods[i].mod_bvalues = pointers[i].data();
        }
        for (LDAPMod &m : mods) out.push_back(&m);
        out.push_back(nullptr);
        return out;
    }
};

} /* namespace */

// Creates the account with its password in one add. `name` goes into the DN as it is, so it must
// hold no character special there, such as a comma. An empty container means kUsersDn, and `dn`
// may be null and is written only on success.
bool SambaDc::add_user(const std::string &name, const std::string &password,
                       const std::string &container, std::string *dn) {
    LDAP *ld = admin();
    if (ld == nullptr) return false;
    std::string entry = "CN=" + name + "," + container_or(container, kUsersDn);
    std::string pwd;
    if (!unicode_pwd(password, &pwd)) return fail("the password is not UTF-8");
    Mods mods;
    mods.op(LDAP_MOD_ADD, "objectClass", {"top", "person", "organizationalPerson", "user"});
    mods.op(LDAP_MOD_ADD, "cn", {name});
    mods.op(LDAP_MOD_ADD, "sAMAccountName", {name});
    mods.op(LDAP_MOD_ADD, "userPrincipalName", {name + "@" + kRealm});
    mods.op(LDAP_MOD_ADD, "unicodePwd", {pwd});
    mods.op(LDAP_MOD_ADD, "userAccountControl", {std::to_string(kNormalAccount)});
    std::vector<LDAPMod *> list = mods.build();
    int rc = ldap_add_ext_s(ld, entry.c_str(), list.data(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        return fail("cannot add " + entry + ": " + ldap_err2string(rc) + " " + diagnostic_of(ld));
    if (dn != nullptr) *dn = entry;
    return true;
}

bool SambaDc::add_group(const std::string &name, const std::string &container, std::string *dn) {
    LDAP *ld = admin();
    if (ld == nullptr) return false;
    std::string entry = "CN=" + name + "," + container_or(container, kUsersDn);
    Mods mods;
    mods.op(LDAP_MOD_ADD, "objectClass", {"top", "group"});
    mods.op(LDAP_MOD_ADD, "sAMAccountName", {name});
    std::vector<LDAPMod *> list = mods.build();
    int rc = ldap_add_ext_s(ld, entry.c_str(), list.data(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        return fail("cannot add " + entry + ": " + ldap_err2string(rc) + " " + diagnostic_of(ld));
    if (dn != nullptr) *dn = entry;
    return true;
}

// LDAP_MOD_ADD keeps the members already present, where a replace would drop them. The server
// refuses a member the group already has, and this then returns false.
bool SambaDc::add_member(const std::string &group_dn, const std::string &member_dn) {
    LDAP *ld = admin();
    if (ld == nullptr) return false;
    Mods mods;
    mods.op(LDAP_MOD_ADD, "member", {member_dn});
    std::vector<LDAPMod *> list = mods.build();
    int rc = ldap_modify_ext_s(ld, group_dn.c_str(), list.data(), nullptr, nullptr);
    return rc == LDAP_SUCCESS || fail("cannot add " + member_dn + " to " + group_dn + ": " +
                                      ldap_err2string(rc) + " " + diagnostic_of(ld));
}

// Unlike users and groups, a container without a parent goes directly under kBaseDn.
bool SambaDc::add_container(const std::string &name, const std::string &parent, std::string *dn) {
    LDAP *ld = admin();
    if (ld == nullptr) return false;
    std::string entry = "CN=" + name + "," + container_or(parent, kBaseDn);
    Mods mods;
    mods.op(LDAP_MOD_ADD, "objectClass", {"top", "container"});
    std::vector<LDAPMod *> list = mods.build();
    int rc = ldap_add_ext_s(ld, entry.c_str(), list.data(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        return fail("cannot add " + entry + ": " + ldap_err2string(rc) + " " + diagnostic_of(ld));
    if (dn != nullptr) *dn = entry;
    return true;
}

// Reads the flags, changes the disable bit and writes the number back, so the other bits survive.
// With AD's bit 2, an account at 512 becomes 514 and returns to 512.
bool SambaDc::set_enabled(const std::string &dn, bool enabled) {
    LDAP *ld = admin();
    if (ld == nullptr) return false;
    std::string old_text = value(dn, "userAccountControl");
    if (old_text.empty()) return fail("no userAccountControl on " + dn);
    unsigned long old_value = strtoul(old_text.c_str(), nullptr, 10);
    unsigned long new_value = enabled ? (old_value & ~static_cast<unsigned long>(kAccountDisable))
                                      : (old_value | kAccountDisable);
    Mods mods;
    mods.op(LDAP_MOD_REPLACE, "userAccountControl", {std::to_string(new_value)});
    std::vector<LDAPMod *> list = mods.build();
    int rc = ldap_modify_ext_s(ld, dn.c_str(), list.data(), nullptr, nullptr);
    return rc == LDAP_SUCCESS || fail("cannot set userAccountControl of " + dn + ": " +
                                      ldap_err2string(rc) + " " + diagnostic_of(ld));
}

// Sets the attribute to exactly these values. In LDAP a replace with an empty list removes the
// attribute.
bool SambaDc::replace(const std::string &dn, const std::string &attribute,
                      const std::vector<std::string> &values) {
    LDAP *ld = admin();
    if (ld == nullptr) return false;
    Mods mods;
    mods.op(LDAP_MOD_REPLACE, attribute, values);
    std::vector<LDAPMod *> list = mods.build();
    int rc = ldap_modify_ext_s(ld, dn.c_str(), list.data(), nullptr, nullptr);
    return rc == LDAP_SUCCESS || fail("cannot set " + attribute + " of " + dn + ": " +
                                      ldap_err2string(rc) + " " + diagnostic_of(ld));
}

// The number is sent unchanged. AD counts accountExpires in steps of 100 ns from the start of 1601
// (UTC), and 0 means the account does not expire.
bool SambaDc::set_account_expires(const std::string &dn, int64_t expires) {
    return replace(dn, "accountExpires", {std::to_string(expires)});
}

// A replace of unicodePwd is an administrator's reset, which does not need the old password.
// Without a connection it returns LDAP_SERVER_DOWN, for a password that is not UTF-8
// LDAP_PARAM_ERROR, and in both cases `diagnostic` is left alone.
int SambaDc::reset_password(const std::string &dn, const std::string &password,
                            std::string *diagnostic) {
    LDAP *ld = admin();
    if (ld == nullptr) return LDAP_SERVER_DOWN;
    std::string pwd;
    if (!unicode_pwd(password, &pwd)) return LDAP_PARAM_ERROR;
    Mods mods;
    mods.op(LDAP_MOD_REPLACE, "unicodePwd", {pwd});
    std::vector<LDAPMod *> list = mods.build();
    int rc = ldap_modify_ext_s(ld, dn.c_str(), list.data(), nullptr, nullptr);
    if (diagnostic != nullptr) *diagnostic = rc == LDAP_SUCCESS ? "" : diagnostic_of(ld);
    return rc;
}

// Locks the account by binding with wrong passwords as often as the threshold in the options given
// to start(). Each try must fail with invalid credentials; another code, such as an unreachable
// server, would not count towards the lockout and ends the loop.
bool SambaDc::lock_out(const std::string &who) {
    int threshold = options_.policy.lockout_threshold;
    if (threshold <= 0) return fail("the policy has no lockout threshold");
    for (int i = 0; i < threshold; ++i) {
        LDAP *ld = nullptr;
        int rc = bind(who, "wrong-Password-" + std::to_string(i), &ld);
        if (rc == LDAP_SUCCESS) {
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            return fail("a wrong password bound as " + who);
        }
        if (rc != LDAP_INVALID_CREDENTIALS)
            return fail("a wrong bind as " + who + " gave " + ldap_err2string(rc));
    }
    return true;
}

// Reads one entry by DN; an empty attribute list asks for all user attributes. `entry` keeps its
// old content if the search fails and is emptied otherwise. Attributes the server does not return
// are simply missing from it.
bool SambaDc::read(const std::string &dn, const std::vector<std::string> &attributes,
                   Entry *entry) {
    LDAP *ld = admin();
    if (ld == nullptr) return false;
    std::vector<char *> names;
    for (const std::string &attribute : attributes)
        names.push_back(const_cast<char *>(attribute.c_str()));
    names.push_back(nullptr);
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               attributes.empty() ? nullptr : names.data(), 0, nullptr, nullptr,
                               nullptr, 0, &result);
    if (rc != LDAP_SUCCESS) {
        ldap_msgfree(result);
        return fail("cannot read " + dn + ": " + ldap_err2string(rc));
    }
    entry->clear();
    LDAPMessage *first = ldap_first_entry(ld, result);
    if (first != nullptr) {
        BerElement *ber = nullptr;
        for (char *name = ldap_first_attribute(ld, first, &ber); name != nullptr;
             name = ldap_next_attribute(ld, first, ber)) {
            struct berval **values = ldap_get_values_len(ld, first, name);
            // Keyed by the name as the server spells it, which may differ in case from the one
            // asked for. Values are copied with their length, so binary ones such as objectSid
            // stay whole.
            std::vector<std::string> &out = (*entry)[name];
            for (int i = 0; values != nullptr && values[i] != nullptr; ++i)
                out.emplace_back(values[i]->bv_val, values[i]->bv_len);
            ldap_value_free_len(values);
            ldap_memfree(name);
        }
        // The 0 leaves the buffer alone, because it belongs to `result` and is freed with it.
        ber_free(ber, 0);
    }
    ldap_msgfree(result);
    return first != nullptr || fail("no entry " + dn);
}

// Returns the first value only. An empty string can mean a failed read, a missing attribute or an
// empty value; error_ is set only for the failed read.
std::string SambaDc::value(const std::string &dn, const std::string &attribute) {
    Entry entry;
    if (!read(dn, {attribute}, &entry)) return "";
    for (const auto &pair : entry) {
        // Attribute names in LDAP do not depend on case, so an exact map lookup could miss the
        // answer.
        if (strcasecmp(pair.first.c_str(), attribute.c_str()) == 0 && !pair.second.empty())
            return pair.second[0];
    }
    return "";
}

} /* namespace adtest */
