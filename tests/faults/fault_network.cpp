/*
 * Builds a small test network out of Linux network namespaces, one for each node, joined by veth
 * pairs to the bridge br0, and then injects faults into it: dropped, lost or delayed packets. Once
 * build has run, nodes are addressed by index, and a command enters a namespace through the
 * process that holds it. Packet drops are nftables rules inside the node, while a delay reroutes
 * the node's link through vde_switch and wirefilter beside the bridge. A new fault on a node
 * replaces the one before it. Steps that fail return false and leave the reason in `why`, and the
 * destructor undoes delays before it ends the holders.
 */
#include "fault_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "slapd_server.h"

extern char **environ;

namespace faulttest {

namespace {

// Full paths, because access checks these exact files and execve does not search PATH.
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kNft[] = "/usr/sbin/nft";
constexpr char kVdeSwitch[] = "/usr/bin/vde_switch";
constexpr char kWirefilter[] = "/usr/bin/wirefilter";

// Always returns false, so a caller can set the reason and leave in one return statement.
bool fail(std::string *why, const std::string &what) {
    *why = what;
    return false;
}

// Returns 0 even when remove fails, because any other value would stop nftw and leave the rest of
// the tree behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

/* A child that holds a namespace: a fresh network namespace when `fresh`,
 * else the caller's. It only waits, and dies with the thread that made it. */
pid_t hold_namespace(bool fresh) {
    // The pipe tells the parent when the namespace is ready. The child writes one byte after
    // unshare; if it exits early, its end closes and the read returns 0 instead of 1.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The parent may have died before prctl took effect, and then no signal would ever come;
        // the changed parent pid reveals that case.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
        if (fresh && unshare(CLONE_NEWNET) != 0) _exit(126);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(126);
        for (;;) pause();
    }
    // The parent must drop its own write end first, or the read below would wait forever for a
    // child that died without writing.
    close(ready[1]);
    char byte = 0;
    ssize_t got = pid > 0 ? read(ready[0], &byte, 1) : -1;
    close(ready[0]);
    if (got != 1) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    return pid;
}

// Asks with SIGTERM, polls every 10 ms for up to 2000 ms, then kills. Either way the child is
// reaped, so no zombie stays. A pid of 0 or less is ignored, since kill would take it for a
// process group.
void end_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < 2000; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

/* The form of an IPv4 address in /proc/net/tcp: its four bytes in memory
 * order, as the kernel prints them. */
std::string proc_address(const std::string &address) {
    struct in_addr in = {};
    inet_pton(AF_INET, address.c_str(), &in);
    char text[16];
    snprintf(text, sizeof text, "%08X", in.s_addr);
    return text;
}

} /* namespace */

// Order matters: undelay runs its commands through the bridge holder, so that process must still
// be alive, and commands write to the log in the folder, so the folder goes last. It also cleans
// up after a build that stopped halfway.
FaultNetwork::~FaultNetwork() {
    std::string ignored;
    for (size_t node = 0; node < delayed_.size(); ++node) {
        if (delayed_[static_cast<size_t>(node)]) undelay(static_cast<int>(node), &ignored);
    }
    /* The namespaces go with their holders, and the veth pairs with them. */
    for (pid_t pid : holders_) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    if (bridge_ns_ > 0) {
        kill(bridge_ns_, SIGKILL);
        waitpid(bridge_ns_, nullptr, 0);
    }
    // FTW_DEPTH visits the contents before their directory, which remove can only delete when
    // empty; FTW_PHYS keeps the walk from following symbolic links out of the folder.
    if (!folder_.empty()) nftw(folder_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string FaultNetwork::netns(int node) const {
    return "/proc/" + std::to_string(holders_[static_cast<size_t>(node)]) + "/ns/net";
}

// The inner block closes the stream, so the command line is in the log before the program starts.
bool FaultNetwork::run(const std::vector<std::string> &arguments, std::string *why) {
    std::string line;
    for (const std::string &argument : arguments) line += argument + " ";
    {
        std::ofstream out(log_, std::ios::app);
        out << "$ " << line << "\n";
    }
    if (ldaptest::run_program(arguments, log_)) return true;
    return fail(why, "failed: " + line + "(see " + log_ + ")");
}

// A negative node means the bridge's namespace; any other value must be an index that build has
// created, as it is not checked.
bool FaultNetwork::in_node(int node, const std::vector<std::string> &arguments, std::string *why) {
    pid_t target = node < 0 ? bridge_ns_ : holders_[static_cast<size_t>(node)];
    std::vector<std::string> command = {kNsenter, "-t", std::to_string(target), "-n", "--"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command, why);
}

bool FaultNetwork::build(int nodes, std::string *why) {
    for (const char *program : {kNsenter, kIp, kNft}) {
        if (access(program, X_OK) != 0)
            return fail(why, std::string(program) + " is not installed (scripts/bootstrap)");
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrel-faults-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return fail(why, "cannot make " + pattern);
    folder_ = name.data();
    log_ = folder_ + "/network.log";

    // This holder stays in the caller's network namespace, so br0 and the outer veth ends are
    // created there, and their names must still be free in it.
    bridge_ns_ = hold_namespace(false);
    if (bridge_ns_ < 0) return fail(why, "cannot start the bridge namespace's holder");
    if (!in_node(-1, {kIp, "link", "add", "br0", "type", "bridge"}, why) ||
        !in_node(-1, {kIp, "link", "set", "br0", "up"}, why)) {
        return false;
    }
    for (int node = 0; node < nodes; ++node) {
        pid_t pid = hold_namespace(true);
        if (pid < 0) return fail(why, "cannot make a network namespace (unshare)");
        // Recorded before any link is made, so that the destructor reaps the holder if a later
        // step fails. Both vectors grow together because they share the node index.
        holders_.push_back(pid);
        delayed_.push_back(false);
        // Both ends start in the bridge's namespace, then ethN moves to the node by its holder's
        // pid. The address and the "up" follow the move, because changing namespace takes a link
        // down and drops its addresses. For node 0 the pair is eth0 and vb0.
        std::string inside = "eth" + std::to_string(node);
        std::string outside = "vb" + std::to_string(node);
        if (!in_node(-1, {kIp, "link", "add", inside, "type", "veth", "peer", "name", outside},
                     why) ||
            !in_node(-1, {kIp, "link", "set", outside, "master", "br0", "up"}, why) ||
            !in_node(-1, {kIp, "link", "set", inside, "netns", std::to_string(pid)}, why) ||
            !in_node(node, {kIp, "link", "set", "lo", "up"}, why) ||
            !in_node(node, {kIp, "addr", "add", address(node) + "/24", "dev", inside}, why) ||
            !in_node(node, {kIp, "link", "set", inside, "up"}, why)) {
            return false;
        }
    }
    return true;
}

// Moves only the calling thread; sockets that are already open stay in the namespace where they
// were made.
bool FaultNetwork::enter(int node, std::string *why) {
    int fd = open(netns(node).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot open " + netns(node) + ": " + strerror(errno));
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    // Kept because close may change errno before the message is built.
    int saved = errno;
    close(fd);
    return ok || fail(why, std::string("cannot enter the node's namespace: ") + strerror(saved));
}

/* The fault rules of a node: one table, replaced as a whole. */
static std::string rules(const std::string &peer, const std::string &in, const std::string &out) {
    std::ostringstream text;
    text << "table inet fault {\n"
         << "  chain in {\n    type filter hook input priority 0; policy accept;\n";
    if (!in.empty()) text << "    ip saddr " << peer << " " << in << "\n";
    text << "  }\n  chain out {\n    type filter hook output priority 0; policy accept;\n";
    if (!out.empty()) text << "    ip daddr " << peer << " " << out << "\n";
    text << "  }\n}\n";
    return text.str();
}

bool FaultNetwork::cut(int node, int peer, std::string *why) {
    std::string path = folder_ + "/rules.nft";
    // The temporary stream closes at the end of this statement, so the file is complete before nft
    // reads it. heal must come before the load, since loading a table that exists would add these
    // rules to the old ones.
    std::ofstream(path) << rules(address(peer), "drop", "drop");
    return heal(node, why) && in_node(node, {kNft, "-f", path}, why);
}

bool FaultNetwork::cut_off(int node, const std::vector<int> &peers, std::string *why) {
    /* An anonymous set of the peers' addresses: one rule each way. */
    std::string set = "{ ";
    for (size_t i = 0; i < peers.size(); ++i) set += (i > 0 ? ", " : "") + address(peers[i]);
    set += " }";
    /* The old table goes in the same transaction as the new one comes, so
     * that changing which peers are cut off never lets a packet through. */
    std::string path = folder_ + "/rules.nft";
    // The first line creates the table if it is missing, so that the delete cannot fail on a node
    // without a fault.
    std::ofstream(path) << "table inet fault\ndelete table inet fault\n"
                        << rules(set, "drop", "drop");
    // heal is not used here: its flush would open a gap before the new rules load. Only the delay
    // needs undoing separately.
    if (delayed_[static_cast<size_t>(node)] && !undelay(node, why)) return false;
    return in_node(node, {kNft, "-f", path}, why);
}

// One-way fault: the node still receives the peer's packets, but whatever it sends back is
// dropped.
bool FaultNetwork::cut_answers(int node, int peer, std::string *why) {
    std::string path = folder_ + "/rules.nft";
    std::ofstream(path) << rules(address(peer), "", "drop");
    return heal(node, why) && in_node(node, {kNft, "-f", path}, why);
}

bool FaultNetwork::lose(int node, int peer, int percent, std::string *why) {
    std::string path = folder_ + "/rules.nft";
    // The generator yields 0 to 99, so a percent of 30 drops the values 0 to 29. The rule stands
    // in both directions, so a packet and its reply both get through with a chance of 0.7 * 0.7,
    // or 49 in 100.
    std::string drop = "numgen random mod 100 < " + std::to_string(percent) + " drop";
    std::ofstream(path) << rules(address(peer), drop, drop);
    return heal(node, why) && in_node(node, {kNft, "-f", path}, why);
}

bool FaultNetwork::heal(int node, std::string *why) {
    /* A table that is not there is no fault: flush the ruleset of the node,
     * which holds nothing else. */
    if (!in_node(node, {kNft, "flush", "ruleset"}, why)) return false;
    return !delayed_[static_cast<size_t>(node)] || undelay(node, why);
}

// Starts a long-running program in the bridge's namespace without waiting for it. A positive pid
// means only that the fork worked: a child that fails in setup or execve exits with 126 or 127,
// which is not reported here.
pid_t FaultNetwork::spawn_helper(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::string ns = "/proc/" + std::to_string(bridge_ns_) + "/ns/net";
    int netns = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    int input[2];
    if (netns < 0) return -1;
    if (pipe2(input, O_CLOEXEC) != 0) {
        close(netns);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // dup2 clears close-on-exec on descriptors 0 to 2, so only these three survive execve. The
        // parent keeps the write end of the input pipe, so the helper sees no end of input until
        // undelay closes it.
        if (out < 0 || dup2(input[0], 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
        if (setns(netns, CLONE_NEWNET) != 0) _exit(126);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    close(netns);
    close(input[0]);
    if (pid < 0) {
        close(input[1]);
        return -1;
    }
    // The two vectors run in parallel: undelay closes the input and ends the process at the same
    // index.
    helpers_.push_back(pid);
    helper_stdin_.push_back(input[1]);
    return pid;
}

// Puts a detour into the node's link: vbN, bridge bdN, taN, vde_switch, wirefilter, tbN, br0. The
// vde programs are checked here and not in build, so the other faults work without them.
bool FaultNetwork::delay(int node, int ms, int jitter_ms, std::string *why) {
    if (access(kVdeSwitch, X_OK) != 0 || access(kWirefilter, X_OK) != 0)
        return fail(why, "vde_switch and wirefilter are not installed (vde2; scripts/bootstrap)");
    if (!heal(node, why)) return false;
    std::string n = std::to_string(node);
    std::string tap_a = "ta" + n, tap_b = "tb" + n, bridge = "bd" + n, veth = "vb" + n;
    std::string sock = folder_ + "/vde" + n;
    if (!in_node(-1, {kIp, "tuntap", "add", "dev", tap_a, "mode", "tap"}, why) ||
        !in_node(-1, {kIp, "tuntap", "add", "dev", tap_b, "mode", "tap"}, why) ||
        !in_node(-1, {kIp, "link", "add", bridge, "type", "bridge"}, why) ||
        !in_node(-1, {kIp, "link", "set", bridge, "up"}, why) ||
        !in_node(-1, {kIp, "link", "set", tap_a, "master", bridge, "up"}, why)) {
        return false;
    }
    // Set before the helpers start, so that if a later step fails, heal or the destructor still
    // takes the detour down.
    delayed_[static_cast<size_t>(node)] = true;
    if (spawn_helper({kVdeSwitch, "--hub", "--tap", tap_a, "--sock", sock}) < 0)
        return fail(why, "cannot start vde_switch");
    /* wirefilter plugs in once the switch's socket is there. */
    for (int waited = 0; waited < 5000 && access((sock + "/ctl").c_str(), F_OK) != 0;
         waited += 20) {
        struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    // A delay of 50 with a jitter of 10 gives "50+10".
    std::string how = std::to_string(ms) + "+" + std::to_string(jitter_ms);
    if (spawn_helper({kWirefilter, "-v", sock + ":tap://" + tap_b, "-d", how}) < 0)
        return fail(why, "cannot start wirefilter");
    // The veth moves last, so the node keeps its direct link to br0 if attaching the far tap
    // fails.
    return in_node(-1, {kIp, "link", "set", tap_b, "master", "br0", "up"}, why) &&
           in_node(-1, {kIp, "link", "set", veth, "nomaster"}, why) &&
           in_node(-1, {kIp, "link", "set", veth, "master", bridge}, why);
}

bool FaultNetwork::undelay(int node, std::string *why) {
    // Cleared first, so a failed undo is not tried again by heal or the destructor.
    delayed_[static_cast<size_t>(node)] = false;
    for (size_t i = 0; i < helpers_.size(); ++i) {
        close(helper_stdin_[i]);
        end_process(helpers_[i]);
    }
    helpers_.clear();
    helper_stdin_.clear();
    std::string n = std::to_string(node);
    /* Deleting the bridge frees the veth for the main bridge again. */
    bool ok = in_node(-1, {kIp, "link", "del", "bd" + n}, why);
    // The call stands before `ok`, so the veth is put back on br0 even when deleting the bridge
    // failed. The tap deletions that follow do not affect the result.
    ok = in_node(-1, {kIp, "link", "set", "vb" + n, "master", "br0", "up"}, why) && ok;
    in_node(-1, {kIp, "link", "del", "ta" + n}, why);
    in_node(-1, {kIp, "link", "del", "tb" + n}, why);
    return ok;
}

namespace {

/* Established connections in /proc/PID/net/tcp whose local (or remote)
 * address and port are `address` (":PORT" alone for any address) and whose
 * other end starts with `other` ("" for any). */
int established(pid_t pid, bool local, const std::string &address, const std::string &other) {
    // This shows the table of the namespace that the process is in, so the holder's pid is enough
    // to look into a node without entering it. If it cannot be opened, the count is 0.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line); /* the header */
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, near, far, state;
        fields >> slot >> near >> far >> state;
        const std::string &mine = local ? near : far;
        const std::string &theirs = local ? far : near;
        // Compares the tail, so ":0185" matches that port on any address, while a full
        // "0100007F:0185" fixes both.
        bool match = mine.size() >= address.size() &&
                     mine.compare(mine.size() - address.size(), address.size(), address) == 0;
        if (state == "01" && match && theirs.compare(0, other.size(), other) == 0) ++count;
    }
    return count;
}

std::string proc_port(int port) {
    char text[8];
    // Four hex digits, as in the kernel's table: port 389 becomes ":0185".
    snprintf(text, sizeof text, ":%04X", port);
    return text;
}

} /* namespace */

// Counts from the serving side: `port` is the node's own, and the peer may use any port. The colon
// ends the address, so the prefix covers it whole.
int FaultNetwork::connections(int node, int port, int peer) const {
    return established(holders_[static_cast<size_t>(node)], true, proc_port(port),
                       proc_address(address(peer)) + ":");
}

// Counts from the connecting side: the remote end must be exactly the peer's address and port, and
// the node's own port is left open.
int FaultNetwork::connections_to(int node, int peer, int port) const {
    return established(holders_[static_cast<size_t>(node)], false,
                       proc_address(address(peer)) + proc_port(port), "");
}

} /* namespace faulttest */
