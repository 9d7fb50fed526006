/* A small network of test hosts for fault scenarios: the servers and the
 * adapter's host each in a network namespace of its own, joined by a bridge
 * through veth pairs, with the faults a real network has.
 *
 * build() is called from main() after enter_private_network() and before
 * any thread exists. The bridge lives in the process's private namespace;
 * each node is a namespace held open by a child process that only waits
 * (ended with the test process, PR_SET_PDEATHSIG). Node i has the address
 * 198.18.0.(i + 1)/24, a range set aside for network tests and never routed;
 * nothing outside these namespaces is touched. enter() moves the calling
 * thread (and the threads it starts later) into a node's namespace.
 *
 * Faults act on one node's link to the host node, from inside the node's
 * namespace, so the servers' replication between them is left alone:
 *  - cut(): nftables drops what goes either way (no reset: a silent cut);
 *    cut_off() does the same with several peers at once (a server cut off
 *    from its replica, or from the replica and the host);
 *  - cut_answers(): only what the node sends back is dropped;
 *  - lose(): each packet either way is dropped with a probability;
 *  - delay(): the node's link to the bridge goes through vde_switch and
 *    wirefilter, which hold each frame either way for MS ± JITTER ms (this
 *    kernel has no netem); a second tap pair and a bridge of the node's own
 *    carry it;
 *  - heal() removes whatever is in place.
 * The destructor heals, ends the helper processes and removes what it made.
 * Not thread-safe: one thread drives the network. Commands run with their
 * output appended to log(). */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace faulttest {

class FaultNetwork {
  public:
    FaultNetwork() = default;
    ~FaultNetwork();
    FaultNetwork(const FaultNetwork &) = delete;
    FaultNetwork &operator=(const FaultNetwork &) = delete;

    /* `nodes` namespaces on one bridge; false with the reason in *why. */
    bool build(int nodes, std::string *why);

    std::string address(int node) const { return "198.18.0." + std::to_string(node + 1); }
    /* /proc/PID/ns/net of the node, for setns() or slapd. */
    std::string netns(int node) const;
    pid_t holder(int node) const { return holders_[static_cast<size_t>(node)]; }
    bool enter(int node, std::string *why);

    /* Each fault acts between `node` and `peer` (the host's node). */
    bool cut(int node, int peer, std::string *why);
    bool cut_off(int node, const std::vector<int> &peers, std::string *why);
    bool cut_answers(int node, int peer, std::string *why);
    bool lose(int node, int peer, int percent, std::string *why);
    bool delay(int node, int ms, int jitter_ms, std::string *why);
    bool heal(int node, std::string *why);

    /* Established TCP connections in `node`'s namespace from local port
     * `port` to `peer`'s address: counted on the server's side. */
    int connections(int node, int port, int peer) const;
    /* Established TCP connections in `node`'s namespace to `peer`'s address
     * and `port`: counted on the client's side, where a socket that its
     * owner closed is no longer established even while the peer, cut off,
     * still thinks so. */
    int connections_to(int node, int peer, int port) const;

    const std::string &log() const { return log_; }
    /* Where the network keeps its files (the log, rules, vde sockets). */
    const std::string &folder() const { return folder_; }

  private:
    bool run(const std::vector<std::string> &arguments, std::string *why);
    bool in_node(int node, const std::vector<std::string> &arguments, std::string *why);
    bool undelay(int node, std::string *why);
    /* Starts a helper in the bridge's namespace with a pipe on its standard
     * input (the programs end at its end of file); its pid, or -1. */
    pid_t spawn_helper(const std::vector<std::string> &arguments);

    std::vector<pid_t> holders_;
    std::vector<bool> delayed_;
    std::vector<pid_t> helpers_; /* vde_switch and wirefilter, with stdin_ */
    std::vector<int> helper_stdin_;
    int bridge_ns_ = -1; /* the process's private namespace, where the bridge is */
    std::string folder_;
    std::string log_;
};

} /* namespace faulttest */
