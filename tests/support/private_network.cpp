/*
 * Moves the calling process into fresh network and mount namespaces, then gives it a working
 * loopback interface and a generated hosts file over /etc/hosts. The order matters: the root and
 * thread checks come before unshare, the mounts are made private before the bind mount, and the
 * addresses are added after loopback is up. The helpers share one convention, false with the
 * reason in *why, so a failing step is passed straight up to the caller.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavrel_test {

namespace {

bool fail(std::string *why, const std::string &what) {
    *why = what;
    return false;
}

bool fail_errno(std::string *why, const std::string &what) {
    // Copied first because building the message below may allocate and change errno.
    int saved = errno;
    return fail(why, what + ": " + strerror(saved));
}

/* The number of threads of this process, from /proc (0 when unknown). */
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is eight characters long and atoi skips the tab after it, so "Threads:\t3"
        // gives 3.
        if (line.compare(0, 8, "Threads:") == 0) return atoi(line.c_str() + 8);
    }
    return 0;
}

/* Gives loopback a further address (`label` is lo:N), with a /32 mask so
 * that the routes of 127.0.0.0/8 stay as they are. Servers that bind to the
 * addresses of interfaces (Samba's "interfaces") find it there. */
bool add_loopback_address(int fd, const char *label, const struct in_addr &address,
                          std::string *why) {
    struct ifreq request = {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", label);
    struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&request.ifr_addr);
    in->sin_family = AF_INET;
    in->sin_addr = address;
    // The address goes first: setting it creates the lo:N alias, which must exist before its
    // netmask can be set.
    if (ioctl(fd, SIOCSIFADDR, &request) != 0)
        return fail_errno(why, std::string("cannot give ") + label + " its address");
    in = reinterpret_cast<struct sockaddr_in *>(&request.ifr_netmask);
    // ifr_netmask and ifr_addr share a union, so the family and address are written again for the
    // second request.
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0xffffffffu);
    if (ioctl(fd, SIOCSIFNETMASK, &request) != 0)
        return fail_errno(why, std::string("cannot set the netmask of ") + label);
    return true;
}

bool loopback_up(const std::vector<std::pair<std::string, std::string>> &hosts, std::string *why) {
    // Carries no traffic; it is only the handle for the interface ioctls, and it acts on the
    // network namespace in which it was opened.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_errno(why, "cannot open a socket for the loopback interface");
    struct ifreq request = {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // The current flags are read first so that the write below adds to them and clears none.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) {
        // The message is made before close(), which could overwrite errno.
        fail_errno(why, "cannot bring the loopback interface up");
        close(fd);
        return false;
    }
    int label = 0;
    for (const auto &host : hosts) {
        struct in_addr address = {};
        if (inet_pton(AF_INET, host.first.c_str(), &address) != 1) {
            close(fd);
            return fail(why, "'" + host.first + "' is not an IPv4 address");
        }
        uint32_t value = ntohl(address.s_addr);
        if ((value >> 24) != 127) {
            close(fd);
            return fail(why, host.first + " is not a loopback address (127.0.0.0/8)");
        }
        if (value == 0x7f000001u) continue; /* loopback has it already */
        std::string name = "lo:" + std::to_string(++label);
        if (!add_loopback_address(fd, name.c_str(), address, why)) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

/* Writes the hosts file in a private folder, bind-mounts it over
 * /etc/hosts and removes the folder again: the mount keeps the file. */
bool replace_hosts(const std::vector<std::pair<std::string, std::string>> &hosts,
                   std::string *why) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrel-hosts-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return fail_errno(why, "cannot make " + pattern);
    std::string folder = name.data();
    std::string path = folder + "/hosts";
    std::string text = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    for (const auto &host : hosts) text += host.first + " " + host.second + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A short write counts as a failure, so a truncated hosts file is never mounted.
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        fail_errno(why, "cannot write " + path);
    } else if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        ok = false;
        fail_errno(why, "cannot bind-mount a hosts file over /etc/hosts");
    }
    // Runs on success and failure alike; the error text has been built by now, so errno no longer
    // matters.
    unlink(path.c_str());
    rmdir(folder.c_str());
    return ok;
}

} /* namespace */

bool enter_private_network(const std::vector<std::pair<std::string, std::string>> &hosts,
                           std::string *why) {
    if (geteuid() != 0) return fail(why, "a private network namespace needs root");
    // unshare moves only the calling thread, so threads already running would stay in the old
    // namespaces. An unknown count (0) passes.
    if (thread_count() > 1)
        return fail(why, "enter_private_network must be called before any thread starts");
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return fail_errno(why, "cannot make a network and mount namespace (unshare)");
    /* Mounts made from here on stay in this namespace. */
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail_errno(why, "cannot make the mounts private");
    // The hosts file is replaced only once loopback is ready, and *why then names the step that
    // failed.
    return loopback_up(hosts, why) && replace_hosts(hosts, why);
}

} /* namespace tavrel_test */
