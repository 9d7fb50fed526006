/* The directory storage against servers that misbehave on the network, and
 * lists of servers: a listener of the test's own accepts connections and
 * then says nothing (also after a TLS hello, or after answering StartTLS),
 * and every wait of context creation must end with CODE_SERVER_DOWN within
 * about the timeout; with several URLs a context binds to the first server
 * that answers. The checks on elapsed time are hang checks with a wide
 * margin, not measurements. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vxadmin_test_util.h"

namespace {

using regtest::kAdmin;
using regtest::kAdminPassword;
using regtest::kDomain;
using regtest::Reply;
using regtest::take;

/* The test's own slapd must answer within it on a loaded machine too (half a
 * second was once too short while a benchmark ran beside the tests). */
constexpr long kTimeoutMs = 1000;
/* Generous: three waits of the timeout (connect, handshake or StartTLS,
 * bind) and a second of slack for a loaded machine. */
constexpr auto kBound = std::chrono::milliseconds(3 * kTimeoutMs + 1000);

/* A TCP socket bound to a free loopback port; the port in *port, or 0 when
 * no socket could be had (the socket is returned all the same, or -1). */
int bind_loopback(int *port) {
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) == 0) {
        *port = ntohs(address.sin_port);
    }
    return fd;
}

/* A TCP listener on a loopback port that accepts every connection and reads
 * what comes, but answers nothing, except, in kStartTlsThenSilent, the
 * first request of each connection, which it takes for a StartTLS request
 * and answers with success. It stops (and closes every connection) when
 * destroyed; its thread never waits longer than 50 ms at a time. */
class SilentServer {
  public:
    enum Mode { kSilent, kStartTlsThenSilent };

    explicit SilentServer(Mode mode) : mode_(mode) {
        int port = 0;
        listener_ = bind_loopback(&port);
        if (port == 0 || listen(listener_, 16) != 0) return;
        port_ = port;
        thread_ = std::thread([this] { serve(); });
    }

    ~SilentServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }

    int port() const { return port_; }
    int connections() const { return accepted_; }
    /* The message id of the last StartTLS request answered, or -1. */
    int answered_id() const { return answered_id_; }

  private:
    struct Peer {
        int fd;
        std::string input;
        bool answered;
    };

    void serve() {
        std::vector<Peer> peers;
        while (!stop_) {
            std::vector<struct pollfd> waits = {{listener_, POLLIN, 0}};
            for (const Peer &peer : peers) waits.push_back({peer.fd, POLLIN, 0});
            if (poll(waits.data(), waits.size(), 50) <= 0) continue;
            if (waits[0].revents & POLLIN) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    peers.push_back({fd, std::string(), false});
                    ++accepted_;
                }
            }
            for (size_t i = 1; i < waits.size(); ++i) {
                if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                Peer &peer = peers[i - 1];
                char buffer[4096];
                ssize_t got = read(peer.fd, buffer, sizeof buffer);
                if (got > 0) peer.input.append(buffer, static_cast<size_t>(got));
                if (mode_ == kStartTlsThenSilent && !peer.answered) answer_start_tls(&peer);
            }
        }
        for (const Peer &peer : peers) close(peer.fd);
    }

    /* Once a whole LDAPMessage has come, answers it with an
     * ExtendedResponse of success for StartTLS, with the request's id:
     *   SEQUENCE { messageID INTEGER, [APPLICATION 24] { resultCode 0,
     *     matchedDN "", diagnosticMessage "", [10] "1.3.6.1.4.1.1466.20037" } } */
    void answer_start_tls(Peer *peer) {
        const std::string &in = peer->input;
        if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x30) return;
        size_t header = 2;
        size_t length = static_cast<unsigned char>(in[1]);
        if (length & 0x80) {
            size_t bytes = length & 0x7f;
            if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return;
            length = 0;
            for (size_t i = 0; i < bytes; ++i)
                length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
            header += bytes;
        }
        if (in.size() < header + length || in.size() < header + 2 ||
            static_cast<unsigned char>(in[header]) != 0x02) {
            return;
        }
        size_t id_length = static_cast<unsigned char>(in[header + 1]);
        if (id_length == 0 || id_length > 4 || header + 2 + id_length > in.size()) return;
        std::string id = in.substr(header, 2 + id_length); /* the INTEGER, as sent */
        int value = 0;
        for (size_t i = 0; i < id_length; ++i)
            value = (value << 8) | static_cast<unsigned char>(in[header + 2 + i]);

        static const char kOid[] = "1.3.6.1.4.1.1466.20037";
        std::string body = std::string("\x0a\x01\x00", 3) + std::string("\x04\x00", 2) +
                           std::string("\x04\x00", 2) + "\x8a" +
                           static_cast<char>(sizeof kOid - 1) + kOid;
        std::string operation = "\x78" + std::string(1, static_cast<char>(body.size())) + body;
        std::string message = "\x30" +
                              std::string(1, static_cast<char>(id.size() + operation.size())) + id +
                              operation;
        peer->answered = true;
        if (write(peer->fd, message.data(), message.size()) ==
            static_cast<ssize_t>(message.size())) {
            answered_id_ = value;
        }
    }

    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> answered_id_{-1};
};

struct Created {
    Reply reply{0, 0, ""};
    znadmin_context context = nullptr;
    std::chrono::steady_clock::duration took{};
};

/* Context creation on a thread of its own, so that a hang fails the test
 * instead of holding it: when no answer comes within 30 s the program ends
 * (the waiting thread cannot be taken back). */
Created create_bounded() {
    auto run = std::async(std::launch::async, [] {
        Created out;
        auto start = std::chrono::steady_clock::now();
        znadmin_response response = nullptr;
        out.reply = take(znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain,
                                                        &out.context, &response),
                         response);
        out.took = std::chrono::steady_clock::now() - start;
        return out;
    });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "context creation still waits after 30 s: it hangs\n");
        fflush(stderr);
        abort();
    }
    return run.get();
}

void release(znadmin_context context) {
    if (context == nullptr) return;
    znadmin_response response = nullptr;
    znadmin_context_delete(context, &response);
    znadmin_free(response);
    znadmin_free(context);
}

std::string url_at(const char *scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + ldaptest::kSuffix;
}

/* A loopback port where nothing listens, for as long as this lives: a socket
 * bound to it without listening, so that a connection is refused and no
 * other process (another test's server) can take the port meanwhile. */
class ClosedPort {
  public:
    ClosedPort() { fd_ = bind_loopback(&port_); }
    ~ClosedPort() {
        if (fd_ >= 0) close(fd_);
    }
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class LdapNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        regtest::clear_ldap_settings();
        znadmin_control_reset();
        contexts_at_start_ = znadmin_control_live_contexts();
    }
    void TearDown() override {
        regtest::clear_ldap_settings();
        unsetenv("ZNADMIN_REGISTRY");
        EXPECT_EQ(znadmin_control_live_contexts(), contexts_at_start_);
    }
    int64_t contexts_at_start_ = 0;
};

TEST_F(LdapNetworkTest, ServerThatStallsEndsContextCreationWithServerDown) {
    struct Case {
        const char *name;
        SilentServer::Mode mode;
        const char *scheme;
        bool start_tls;
    } cases[] = {
        {"plain, no answer to the bind", SilentServer::kSilent, "ldap", false},
        {"ldaps, no answer to the TLS hello", SilentServer::kSilent, "ldaps", false},
        {"StartTLS, no answer to the request", SilentServer::kSilent, "ldap", true},
        {"StartTLS accepted, then no answer to the TLS hello", SilentServer::kStartTlsThenSilent,
         "ldap", true},
    };
    for (const Case &c : cases) {
        SilentServer server(c.mode);
        ASSERT_GT(server.port(), 0) << c.name;
        setenv("ZNADMIN_REGISTRY", url_at(c.scheme, server.port()).c_str(), 1);
        setenv("ZNADMIN_LDAP_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
        if (c.start_tls) {
            setenv("ZNADMIN_LDAP_STARTTLS", "1", 1);
        } else {
            unsetenv("ZNADMIN_LDAP_STARTTLS");
        }
        Created made = create_bounded();
        EXPECT_EQ(made.reply.rc, 0) << c.name;
        EXPECT_EQ(made.context, nullptr) << c.name;
        EXPECT_EQ(made.reply.code, ZNADMIN_CODE_SERVER_DOWN)
            << c.name << ": " << made.reply.message;
        EXPECT_LT(made.took, kBound) << c.name;
        EXPECT_EQ(server.connections(), 1) << c.name;
        if (c.mode == SilentServer::kStartTlsThenSilent) {
            EXPECT_EQ(server.answered_id(), 1) << c.name; /* the StartTLS request was sent */
        }
        EXPECT_EQ(made.reply.message.find(kAdminPassword), std::string::npos) << c.name;
        release(made.context);
    }
}

TEST_F(LdapNetworkTest, UrlListsNeedOneBaseDnAndKeepThePlainTextRule) {
    struct Case {
        const char *name;
        std::string registry;
        const char *text;
    } cases[] = {
        {"different base DNs",
         "ldap://127.0.0.1:1/dc=example,dc=com ldap://127.0.0.1:2/dc=other,dc=com",
         "ZNADMIN_REGISTRY lists servers with different base DNs ('dc=example,dc=com' and "
         "'dc=other,dc=com')"},
        {"second not a URL", "ldap://127.0.0.1:1/dc=example,dc=com ldap://[x/dc=example,dc=com",
         "ZNADMIN_REGISTRY (ldap://[x/dc=example,dc=com) is not a valid LDAP URL"},
        {"second without a DN", "ldap://127.0.0.1:1/dc=example,dc=com ldap://127.0.0.1:2",
         "must name the directory's host and base DN"},
        {"second in the clear elsewhere",
         "ldap://127.0.0.1:1/dc=example,dc=com ldap://203.0.113.1/dc=example,dc=com",
         "refusing to send the administrator password in the clear to 203.0.113.1"},
        /* A comma before a URL separates too; the commas of a DN do not. */
        {"different base DNs, by commas",
         "ldap://127.0.0.1:1/dc=example,dc=com,LDAP://127.0.0.1:2/dc=other,dc=com",
         "ZNADMIN_REGISTRY lists servers with different base DNs ('dc=example,dc=com' and "
         "'dc=other,dc=com')"},
        {"second in the clear elsewhere, by a comma and a blank",
         "ldap://127.0.0.1:1/dc=example,dc=com, ldap://203.0.113.1/dc=example,dc=com",
         "refusing to send the administrator password in the clear to 203.0.113.1"},
    };
    for (const Case &c : cases) {
        setenv("ZNADMIN_REGISTRY", c.registry.c_str(), 1);
        Created made = create_bounded();
        EXPECT_EQ(made.reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE)
            << c.name << ": " << made.reply.message;
        EXPECT_NE(made.reply.message.find(c.text), std::string::npos)
            << c.name << ": " << made.reply.message;
        release(made.context);
    }
}

class LdapServerListTest : public LdapNetworkTest {
  protected:
    void SetUp() override {
        LdapNetworkTest::SetUp();
        std::string skip;
        if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
        ldaptest::SlapdOptions options;
        options.tls = true;
        std::string why;
        ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
        regtest::clear_ldap_settings();
    }

    regtest::Registry registry_;
};

TEST_F(LdapServerListTest, ContextBindsToTheFirstServerThatAnswers) {
    ldaptest::Slapd &server = registry_.server();
    SilentServer silent(SilentServer::kSilent);
    ClosedPort closed_port;
    ASSERT_GT(closed_port.port(), 0);
    int closed = closed_port.port();
    /* The case of the base DN does not matter. */
    std::string other_spelling =
        "ldap://127.0.0.1:" + std::to_string(server.port()) + "/DC=Example,DC=com";
    struct Case {
        const char *name;
        std::string registry;
        bool start_tls;
        std::string served_by; /* the server named in a later message */
    } cases[] = {
        {"first refuses connections", url_at("ldap", closed) + " " + server.url(), false,
         server.server_uri()},
        {"first stalls", url_at("ldap", silent.port()) + "  " + server.url(), false,
         server.server_uri()},
        {"first stalls in the TLS handshake",
         url_at("ldaps", silent.port()) + " " + server.ldaps_url(), false,
         "ldaps://127.0.0.1:" + std::to_string(server.tls_port())},
        {"first stalls in StartTLS", url_at("ldap", silent.port()) + " " + server.url(), true,
         server.server_uri()},
        {"first answers", server.url() + " " + url_at("ldap", silent.port()), false,
         server.server_uri()},
        {"base DN spelt otherwise", url_at("ldap", closed) + " " + other_spelling, false,
         server.server_uri()},
        {"a list with a comma", url_at("ldap", closed) + "," + server.url(), false,
         server.server_uri()},
    };
    for (const Case &c : cases) {
        setenv("ZNADMIN_REGISTRY", c.registry.c_str(), 1);
        setenv("ZNADMIN_LDAP_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
        setenv("ZNADMIN_LDAP_CA", server.ca_file().c_str(), 1);
        if (c.start_tls) {
            setenv("ZNADMIN_LDAP_STARTTLS", "1", 1);
        } else {
            unsetenv("ZNADMIN_LDAP_STARTTLS");
        }
        Created made = create_bounded();
        ASSERT_EQ(made.reply.rc, 1) << c.name << ": " << made.reply.message;
        EXPECT_LT(made.took, kBound) << c.name;
        /* It works on the server that answered, and stays there: when that
         * one goes, the context does not move on. */
        znadmin_user user = nullptr;
        znadmin_response response = nullptr;
        EXPECT_EQ(take(znadmin_user_get(made.context, "nobody", &user, &response), response).code,
                  ZNADMIN_CODE_UNKNOWN_USER)
            << c.name;
        znadmin_free(user);
        ASSERT_TRUE(server.pause());
        Reply down = take(znadmin_user_get(made.context, "nobody", &user, &response), response);
        ASSERT_TRUE(server.resume());
        znadmin_free(user);
        EXPECT_EQ(down.code, ZNADMIN_CODE_SERVER_DOWN) << c.name;
        EXPECT_NE(down.message.find("directory unavailable: " + c.served_by), std::string::npos)
            << c.name << ": " << down.message;
        release(made.context);
    }

    /* A refusal that is not an outage ends the attempt: every server holds
     * the same directory. */
    setenv("ZNADMIN_REGISTRY", (server.url() + " " + url_at("ldap", silent.port())).c_str(), 1);
    unsetenv("ZNADMIN_LDAP_STARTTLS");
    int connections = silent.connections();
    znadmin_context context = nullptr;
    znadmin_response response = nullptr;
    Reply wrong =
        take(znadmin_context_createdefault2(kAdmin, "Wrong-Pw-1", kDomain, &context, &response),
             response);
    EXPECT_EQ(wrong.code, ZNADMIN_CODE_WRONG_PASSWORD) << wrong.message;
    EXPECT_EQ(silent.connections(), connections);
    release(context);

    /* When none answers, the last one's reason is given. */
    setenv("ZNADMIN_REGISTRY",
           (url_at("ldap", silent.port()) + " " + url_at("ldap", closed)).c_str(), 1);
    Created none = create_bounded();
    EXPECT_EQ(none.reply.code, ZNADMIN_CODE_SERVER_DOWN) << none.reply.message;
    EXPECT_NE(none.reply.message.find("127.0.0.1:" + std::to_string(closed)), std::string::npos)
        << none.reply.message;
    EXPECT_LT(none.took, 2 * kBound);
    release(none.context);
}

/* A server that did not answer rests: the next contexts go to the others
 * first, instead of each waiting the timeout for it and sending it the
 * administrator's bind again. */
TEST_F(LdapServerListTest, AServerThatStalledRestsWhileOthersAnswer) {
    ldaptest::Slapd &server = registry_.server();
    SilentServer silent(SilentServer::kSilent);
    setenv("ZNADMIN_REGISTRY", (url_at("ldap", silent.port()) + " " + server.url()).c_str(), 1);
    setenv("ZNADMIN_LDAP_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    std::vector<znadmin_context> contexts;
    for (int i = 0; i < 4; ++i) {
        Created made = create_bounded();
        ASSERT_EQ(made.reply.rc, 1) << made.reply.message;
        contexts.push_back(made.context);
    }
    EXPECT_EQ(silent.connections(), 1);
    for (znadmin_context context : contexts) release(context);
    /* With every server down, the resting one is still tried. */
    ClosedPort closed_port;
    setenv("ZNADMIN_REGISTRY",
           (url_at("ldap", silent.port()) + " " + url_at("ldap", closed_port.port())).c_str(), 1);
    Created none = create_bounded();
    EXPECT_EQ(none.reply.code, ZNADMIN_CODE_SERVER_DOWN) << none.reply.message;
    EXPECT_EQ(silent.connections(), 2);
    release(none.context);
}

/* A context on a later server goes back to an earlier one that answers
 * again, at a call once ZNADMIN_LDAP_RETRY_MS has passed, without a
 * rebuild; before that it stays. */
TEST_F(LdapServerListTest, AContextGoesBackToTheFirstServerWhenItAnswersAgain) {
    ldaptest::Slapd first;
    ASSERT_TRUE(first.start()) << first.error();
    {
        ldaptest::Directory directory(first);
        ASSERT_TRUE(directory.ok()) << directory.error();
        ASSERT_TRUE(directory.add_base() && directory.add_domain(kDomain, kAdmin, kAdminPassword))
            << directory.error();
    }
    ASSERT_TRUE(first.stop()) << first.error();
    ldaptest::Slapd &second = registry_.server();
    setenv("ZNADMIN_REGISTRY", (first.url() + " " + second.url()).c_str(), 1);
    setenv("ZNADMIN_LDAP_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    setenv("ZNADMIN_LDAP_RETRY_MS", "300", 1);
    Created made = create_bounded();
    ASSERT_EQ(made.reply.rc, 1) << made.reply.message;
    ASSERT_TRUE(first.restart()) << first.error();

    auto served_by_first = [&] {
        /* With the second server paused, only the first can answer. */
        EXPECT_TRUE(second.pause());
        znadmin_user user = nullptr;
        znadmin_response response = nullptr;
        Reply reply = take(znadmin_user_get(made.context, "nobody", &user, &response), response);
        znadmin_free(user);
        EXPECT_TRUE(second.resume());
        return reply.code == ZNADMIN_CODE_UNKNOWN_USER;
    };
    /* Within the interval the context stays where it is. */
    znadmin_user user = nullptr;
    znadmin_response response = nullptr;
    EXPECT_EQ(take(znadmin_user_get(made.context, "nobody", &user, &response), response).code,
              ZNADMIN_CODE_UNKNOWN_USER);
    znadmin_free(user);
    usleep(400 * 1000);
    EXPECT_TRUE(served_by_first());
    release(made.context);
    unsetenv("ZNADMIN_LDAP_RETRY_MS");
}

/* A local server through its socket: ldapi:// with the administrator's
 * password, or with SASL EXTERNAL, where the server knows the process by
 * its user id and no password is needed; EXTERNAL goes over ldapi only. */
TEST(LdapLocalSocketTest, LdapiBindsByPasswordOrAsTheProcess) {
    std::string skip;
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    regtest::clear_ldap_settings();
    ldaptest::SlapdOptions options;
    options.ldapi = true;
    /* The process's own peer identity is the domain's administrator. */
    options.global = "authz-regexp \"^gidnumber=[0-9]+.uidnumber=" + std::to_string(getuid()) +
                     ",cn=peercred,cn=external,cn=auth$\" \"" +
                     ldaptest::Directory::admin_dn(kDomain, kAdmin) + "\"\n";
    regtest::Registry registry;
    std::string why;
    ASSERT_TRUE(registry.open_directory(options, &why)) << why;
    regtest::clear_ldap_settings();
    const std::string ldapi = registry.server().ldapi_url();
    const struct {
        const char *name;
        std::string registry;
        const char *mechanism;
        const char *password;
        uint32_t code;
        const char *text;
    } cases[] = {
        {"ldapi, a simple bind", ldapi, nullptr, kAdminPassword, ZNADMIN_CODE_OK, ""},
        {"ldapi, EXTERNAL", ldapi, "EXTERNAL", "not-the-password", ZNADMIN_CODE_OK, ""},
        {"ldapi, EXTERNAL, no password at all", ldapi, "EXTERNAL", "", ZNADMIN_CODE_OK, ""},
        {"EXTERNAL over the network", registry.server().url(), "EXTERNAL", "x",
         ZNADMIN_CODE_REGISTRY_UNAVAILABLE,
         "ZNADMIN_LDAP_SASL_MECH=EXTERNAL binds over ldapi:// only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("ZNADMIN_REGISTRY", c.registry.c_str(), 1);
        if (c.mechanism != nullptr) {
            setenv("ZNADMIN_LDAP_SASL_MECH", c.mechanism, 1);
        } else {
            unsetenv("ZNADMIN_LDAP_SASL_MECH");
        }
        znadmin_context context = nullptr;
        znadmin_response response = nullptr;
        Reply made =
            take(znadmin_context_createdefault2(kAdmin, c.password, kDomain, &context, &response),
                 response);
        EXPECT_EQ(made.code, c.code) << made.message;
        EXPECT_NE(made.message.find(c.text), std::string::npos) << made.message;
        if (context != nullptr) {
            znadmin_user user = nullptr;
            EXPECT_EQ(take(znadmin_user_get(context, "nobody", &user, &response), response).code,
                      ZNADMIN_CODE_UNKNOWN_USER);
            znadmin_free(user);
        }
        release(context);
    }
    unsetenv("ZNADMIN_LDAP_SASL_MECH");
    regtest::clear_ldap_settings();
}

} /* namespace */
