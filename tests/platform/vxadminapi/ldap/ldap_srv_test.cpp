/* Servers found in DNS: a ZNADMIN_REGISTRY URL without a host asks for the
 * SRV records of its base DN's domain. The program enters a private network
 * and mount namespace first (main), with an /etc/resolv.conf of its own
 * that names a dnsmasq the tests start on 127.0.0.1 with the records of each
 * case; nothing of the machine's own resolver is used. */
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_connect.h"
#include "ldap_srv.h"
#include "private_network.h"
#include "registry_storage.h"
#include "storage.h"
#include "vxadminapi_codes.h"

namespace {

using vxadmin::directory::ServerList;
using vxadmin::directory::SrvRecord;

std::string g_skip;   /* set when the private network or dnsmasq is missing */
std::string g_folder; /* the program's private folder (resolv.conf, logs) */

constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";

/* A dnsmasq on 127.0.0.1:53 answering `records` (its --srv-host and
 * --host-record values), nothing else; stopped with the object. */
class Dns {
  public:
    // Forks and executes dnsmasq, then waits up to 100 rounds of 20 ms, about 2 s, until port 53
    // is taken. When that time runs out, or fork fails, the constructor still returns, with a test
    // failure recorded.
    explicit Dns(const std::vector<std::string> &options) {
        std::vector<std::string> arguments = {
            kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--no-poll",
            /* the tests' domains end here: NXDOMAIN */
            "--local=/example.com/example.org/example.net/", "--listen-address=127.0.0.1",
            "--bind-interfaces", "--port=53", "--user=root",
            "--pid-file=", "--log-facility=" + g_folder + "/dnsmasq.log"};
        for (const auto &option : options) arguments.push_back(option);
        pid_ = fork();
        // The argv pointers lead into the child's own copy of arguments, which lasts until execv
        // replaces the process. When execv returns, _exit ends the child at once, so that it does
        // not go on as a second test program or run the parent's exit handlers.
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        /* Ready once its UDP port is taken. */
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The probe tries to take the port itself. A bind that succeeds shows that dnsmasq is
            // not there yet, and the close below gives the port back before the next round.
            bool taken =
                bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0;
            close(fd);
            if (taken) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "dnsmasq did not start";
    }
    // A pid of 0 or less must not reach kill, which would then signal a process group or, for -1,
    // every process it may. The waitpid makes sure that port 53 is free again before a later test
    // needs it.
    ~Dns() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Dns(const Dns &) = delete;
    Dns &operator=(const Dns &) = delete;

  private:
    pid_t pid_ = -1;
};

struct Parsed {
    uint32_t code;
    std::string message;
    std::vector<std::string> servers; /* scheme://host:port/dn of each */
};

// Runs parse_servers with a timeout of 1000 ms and copies the results into C++ values, so that all
// it allocated is freed here and a test may leave early at an assertion without leaking.
Parsed parse(const char *listed) {
    ServerList list;
    char *message = nullptr;
    Parsed parsed;
    parsed.code = vxadmin::directory::parse_servers(listed, 1000, &list, &message);
    parsed.message = message != nullptr ? message : "";
    free(message);
    for (size_t i = 0; i < list.count; ++i) {
        char *server = vxadmin::directory::server_of(list.urls[i]);
        parsed.servers.push_back(std::string(server) + "/" + list.urls[i]->lud_dn);
        free(server);
    }
    vxadmin::directory::free_servers(&list);
    return parsed;
}

/* Draws from a fixed sequence, so that the weighted order is known. */
uint32_t fixed_draw(uint32_t bound, void *state) {
    // The state is the vector of draws still to come: each call uses up the front one, and an
    // empty vector gives 0. The remainder keeps the result below bound, so a value counts as
    // written only while it is smaller than that.
    auto *values = static_cast<std::vector<uint32_t> *>(state);
    uint32_t value = values->empty() ? 0 : values->front();
    if (!values->empty()) values->erase(values->begin());
    return value % bound;
}

// The records are priority, weight, port and target. Within a priority a draw takes the first
// record whose running sum of weights reaches it: 60 and 40 give the sums 60 and 100, so 60 takes
// heavy and 61 takes light. In the last case 2 passes the first weight of 1, so a precedes b. A
// draw spent on the single record left would use up the second 2 and put y before x.
TEST(SrvOrderTest, PriorityFirstThenWeightedDraws) {
    const struct {
        const char *name;
        std::vector<SrvRecord> records;
        std::vector<uint32_t> draws;
        std::vector<std::string> order;
    } cases[] = {
        {"lowest priority first, whatever the weights",
         {{20, 100, 1, "c"}, {10, 0, 1, "a"}, {15, 5, 1, "b"}},
         {0, 0, 0},
         {"a", "b", "c"}},
        {"weight 0 first in its priority when the draw is 0",
         {{10, 60, 1, "heavy"}, {10, 0, 1, "zero"}, {10, 40, 1, "light"}},
         {0, 0},
         {"zero", "heavy", "light"}},
        {"a draw past the first weight takes the second",
         {{10, 60, 1, "heavy"}, {10, 40, 1, "light"}},
         {61},
         {"light", "heavy"}},
        {"a draw within the first weight takes the first",
         {{10, 60, 1, "heavy"}, {10, 40, 1, "light"}},
         {60},
         {"heavy", "light"}},
        {"each priority drawn on its own",
         {{2, 1, 1, "y"}, {1, 1, 1, "b"}, {1, 1, 1, "a"}, {2, 1, 1, "x"}},
         {2, 2},
         {"a", "b", "x", "y"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // srv_order sorts the array it is given and fixed_draw removes values from the draws, so
        // both work on copies of the constant case.
        std::vector<SrvRecord> records = c.records;
        std::vector<uint32_t> draws = c.draws;
        vxadmin::directory::srv_order(records.data(), records.size(), fixed_draw, &draws);
        std::vector<std::string> order;
        for (const auto &record : records) order.push_back(record.target);
        EXPECT_EQ(order, c.order);
    }
}

// The components are taken from the end of the DN back to the first that is no plain dc. In
// dc=a,ou=x,dc=example,dc=com the ou ends the walk, which leaves example.com without dc=a. The
// type matches in capitals and in its long form, and the value keeps its own case.
TEST(SrvDomainTest, TrailingDomainComponents) {
    const struct {
        const char *dn;
        const char *domain; /* nullptr: none */
    } cases[] = {
        {"dc=corp,dc=example,dc=com", "corp.example.com"},
        {"ou=people,DC=Example,dc=com", "Example.com"},
        {"dc=a,ou=x,dc=example,dc=com", "example.com"},
        {"domainComponent=example,dc=org", "example.org"},
        {"o=corp", nullptr},
        {"dc=ex\\2Eample,dc=com", "com"}, /* a dot inside a label is no label */
        {"dc=a+cn=b,dc=com", "com"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dn);
        // Starts as true, so that the check below holds only if dn_domain itself sets it to false,
        // also where it finds no domain.
        bool out_of_memory = true;
        char *domain = vxadmin::directory::dn_domain(c.dn, &out_of_memory);
        EXPECT_FALSE(out_of_memory);
        if (c.domain == nullptr) {
            EXPECT_EQ(domain, nullptr);
        } else {
            ASSERT_NE(domain, nullptr);
            EXPECT_STREQ(domain, c.domain);
        }
        free(domain);
    }
}

class SrvLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    }
};

// The fields of --srv-host are name, target, port, priority and weight. ldap2 is given first but
// has priority 20 against 10, so ldap1 must come out first. The scheme picks the record name: an
// ldaps URL asks for _ldaps._tcp.
TEST_F(SrvLookupTest, ServersInRecordOrder) {
    Dns dns({"--srv-host=_ldap._tcp.example.com,ldap2.example.com,2002,20,100",
             "--srv-host=_ldap._tcp.example.com,ldap1.example.com,1001,10,100",
             /* outside the domain: not used, whatever its priority */
             "--srv-host=_ldap._tcp.example.com,ldap.elsewhere.net,3003,0,100",
             "--srv-host=_ldaps._tcp.example.com,secure.example.com,636,0,0"});
    Parsed plain = parse("ldap:///dc=example,dc=com");
    ASSERT_EQ(plain.code, ZNADMIN_CODE_OK) << plain.message;
    EXPECT_EQ(plain.servers,
              (std::vector<std::string>{"ldap://ldap1.example.com:1001/dc=example,dc=com",
                                        "ldap://ldap2.example.com:2002/dc=example,dc=com"}));
    Parsed tls = parse("ldaps:///dc=example,dc=com");
    ASSERT_EQ(tls.code, ZNADMIN_CODE_OK) << tls.message;
    EXPECT_EQ(tls.servers,
              (std::vector<std::string>{"ldaps://secure.example.com:636/dc=example,dc=com"}));
    /* A listed server and a discovered one side by side, in the list's order. */
    Parsed mixed = parse("ldap://127.0.0.1:389/dc=example,dc=com ldaps:///dc=example,dc=com");
    ASSERT_EQ(mixed.code, ZNADMIN_CODE_OK) << mixed.message;
    EXPECT_EQ(mixed.servers,
              (std::vector<std::string>{"ldap://127.0.0.1:389/dc=example,dc=com",
                                        "ldaps://secure.example.com:636/dc=example,dc=com"}));
}

TEST_F(SrvLookupTest, NoUsableServerIsNamed) {
    // The target "." is how an SRV record says that the service is not offered. The example.net
    // record names a host outside its own domain. example.com gets no record at all, and o=corp
    // fails before there is a name to look up.
    Dns dns({"--srv-host=_ldap._tcp.example.org,.,389,0,0",
             "--srv-host=_ldap._tcp.example.net,ldap.example.com,389,0,0"});
    const struct {
        const char *url;
        const char *message;
    } cases[] = {
        {"ldap:///dc=example,dc=com", "DNS has no SRV record _ldap._tcp.example.com"},
        {"ldap:///dc=example,dc=org", "DNS names no usable server in _ldap._tcp.example.org"},
        {"ldap:///dc=example,dc=net", "DNS names no usable server in _ldap._tcp.example.net"},
        {"ldap:///o=corp", "its base DN ends in no dc= components"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Parsed parsed = parse(c.url);
        EXPECT_EQ(parsed.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
        EXPECT_NE(parsed.message.find(c.message), std::string::npos) << parsed.message;
        EXPECT_TRUE(parsed.servers.empty());
    }
}

TEST_F(SrvLookupTest, DnsThatDoesNotAnswerIsNamedWithinTheTimeout) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "a server that reads and never answers" : "no server at all");
        /* Silent: a socket holds 127.0.0.1:53 and reads nothing. */
        int fd = -1;
        if (silent) {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
        }
        // The socket of the silent case stays open until parse returns, because closing it sooner
        // would turn this case into the one without a server.
        auto start = std::chrono::steady_clock::now();
        Parsed parsed = parse("ldap:///dc=example,dc=com");
        auto took = std::chrono::steady_clock::now() - start;
        if (fd >= 0) close(fd);
        EXPECT_EQ(parsed.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
        EXPECT_NE(parsed.message.find("DNS did not answer the lookup of _ldap._tcp.example.com"),
                  std::string::npos)
            << parsed.message;
        /* The timeout of parse() is 1 s: a hang check, not a measurement. */
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

/* The whole road: a session opened on a hostless URL binds to the
 * directory the records name, past a first record whose server is gone. */
TEST_F(SrvLookupTest, SessionOnDiscoveredServers) {
    regtest::Registry registry;
    std::string why;
    ASSERT_TRUE(registry.open_directory(ldaptest::SlapdOptions(), &why)) << why;
    const std::string port = std::to_string(registry.server().port());
    // The directory had to start first, because its port goes into the second record. Priority 0
    // puts gone ahead of ldap with its 10, and nothing listens on port 1, so the session has to
    // move on to the second server.
    Dns dns({"--srv-host=_ldap._tcp.example.com,gone.example.com,1,0,0",
             "--srv-host=_ldap._tcp.example.com,ldap.example.com," + port + ",10,0",
             "--host-record=gone.example.com,127.0.0.1",
             "--host-record=ldap.example.com,127.0.0.1"});
    /* The names are not loopback names, so the plain-text rule applies. */
    setenv("ZNADMIN_LDAP_ALLOW_PLAIN", "1", 1);
    setenv("ZNADMIN_LDAP_TIMEOUT_MS", "2000", 1);
    vxadmin::Storage *storage = nullptr;
    char *message = nullptr;
    uint32_t code =
        vxadmin::storage_open("ldap:///dc=example,dc=com", regtest::kAdmin, regtest::kAdminPassword,
                              regtest::kDomain, &storage, &message);
    ASSERT_EQ(code, ZNADMIN_CODE_OK) << (message != nullptr ? message : "");
    free(message);
    int valid = -1;
    char *error = nullptr;
    // An unknown user is the directory's answer to a search, so this shows more than the bind did.
    EXPECT_EQ(storage->ops->get_user(storage, "nobody", &valid, &error), REGSTORE_NO_USER);
    free(error);
    storage->ops->close(storage);
    regtest::clear_ldap_settings();
}

/* /etc/resolv.conf of the private mount namespace: the tests' dnsmasq. */
bool private_resolver(std::string *why) {
    std::string path = g_folder + "/resolv.conf";
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        *why = "cannot write " + path;
        return false;
    }
    fputs("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", file);
    fclose(file);
    // The mount must come after the program has entered its own mount namespace, or it would cover
    // the resolv.conf of the whole machine. The file is closed before, so that its buffered text
    // is written when a resolver reads it.
    if (mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        *why = "cannot bind-mount a resolv.conf over /etc/resolv.conf";
        return false;
    }
    return true;
}

} /* namespace */

// Each step needs the one before it, and the first that fails sets g_skip and ends the chain. The
// tests are started even then: those of SrvLookupTest report themselves skipped with that reason,
// and the others need no network.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string why;
    char folder[] = "/tmp/tavrel-srv-XXXXXX";
    if (access(kDnsmasq, X_OK) != 0) {
        g_skip = "dnsmasq is not installed (scripts/bootstrap)";
    } else if (!tavrel_test::enter_private_network({}, &why)) {
        g_skip = "no private network: " + why;
    } else if (mkdtemp(folder) == nullptr) {
        g_skip = "no private folder";
    } else {
        g_folder = folder;
        if (!private_resolver(&why)) g_skip = why;
    }
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    // g_folder is empty unless mkdtemp made the folder, so there is nothing to remove in that
    // case. The error_code form does not throw, and a failed removal leaves the status of the
    // tests as it is.
    if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
    return status;
}
