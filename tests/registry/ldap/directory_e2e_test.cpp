/* libTavrel.so, unchanged, on a directory server: ZNADMIN_REGISTRY names a
 * private slapd and the adapter is loaded with dlopen as the host loads it.
 * Logins, credentials and roles come from the directory; a stopped server
 * makes logins fail and the pool rebuild fail, and the next initialisation
 * after the server is back succeeds; two processes with an adapter each see
 * each other's writes. Nothing leaks: the registry library's live contexts
 * and objects are those of the current pool. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "registry_storage.h"
#include "trace_file.h"
#include "vxadminapi_control.h"

// Drives the loaded adapter against a directory that the fixture fills, and checks its answers,
// its trace file and the counts of live contexts and objects. Calls go through the function table
// api_; the helpers copy what comes back into C++ values and return the adapter's blocks at once.
// Each test starts with a login that carries the parameters, because that one makes the pool;
// logins with null parameters rely on it. The last test also spawns a separate host program, which
// inherits this process's environment through environ and so reaches the same directory.
extern char **environ;

namespace {

using tavrel_registry::call_login;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;

using regtest::kAdmin;
using regtest::kAdminPassword;
using regtest::kDomain;
using regtest::NewUser;

// Sent to the adapter as "contextpoolsize" and also the number of contexts and objects expected to
// stay alive once a test's login results are out of scope.
constexpr int kPoolSize = 2;

// An empty optional means the adapter gave a null pointer, which a test can tell from an empty
// string. rc starts at -1 so that a call that never stored a result doesn't pass for success.
struct Stored {
    int32_t rc = -1;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

class DirectoryHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        znadmin_control_reset();
        std::string skip;
        // A reason in skip means the machine can't run a directory, so the test is skipped;
        // failure without a reason counts as a real one. Both macros return from SetUp, so nothing
        // below runs without a registry.
        if (!registry_.open(regtest::StorageKind::kLdap, &skip)) {
            if (!skip.empty()) GTEST_SKIP() << skip;
            FAIL() << "no directory";
        }
        registry_.add_user(NewUser("alice").password("alice-pw"));
        registry_.add_user(NewUser("bob").password("bob-pw").suspended());
        // "staff" lacks the "SiebelRole-" prefix, so alice belongs to three groups but must be
        // reported with two roles, Admin and Sales.
        for (const char *group : {"SiebelRole-Admin", "SiebelRole-Sales", "staff"}) {
            registry_.add_group(group);
            registry_.add_member(group, "alice");
        }
        registry_.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "alice-db-pw");
        // Stops here if a step above recorded a failure, so that no test runs on a half-filled
        // directory.
        ASSERT_FALSE(HasFailure());
        trace_path_ = registry_.dir().file("trace.log");
        api_ = tavrel_test::load_adapter_or_die("libTavrel.so");
    }

    void TearDown() override { znadmin_control_reset(); }

    Params params() const {
        return Params{{"adminname", kAdmin},      {"adminpassword", kAdminPassword},
                      {"domain", kDomain},        {"contextpoolsize", std::to_string(kPoolSize)},
                      {"vxmgrretrytimeout", "1"}, {"tracefile", trace_path_}};
    }

    // Without parameters the adapter gets a null pointer and has to work with the pool it already
    // holds. The local variable keeps the parameter block alive until call_login returns.
    LoginResult login(const char *name, bool with_params) {
        Params given = params();
        return call_login(api_, name, with_params ? given.data() : nullptr);
    }

    Stored credentials(const AdapterUser *user, const char *data_source) {
        Stored out;
        AdapterCredential *credential = nullptr;
        char *error = nullptr;
        out.rc = api_.GetCredentials(user, data_source, &credential, &error);
        // The strings are copied before the release below, since the adapter's block is gone after
        // it. A null credential leaves both optionals empty, and the release calls are made either
        // way.
        if (credential != nullptr) {
            if (credential->username != nullptr) out.username = credential->username;
            if (credential->password != nullptr) out.password = credential->password;
        }
        host_kit::release_credential(api_, credential);
        api_.FreeErrMessage(error);
        return out;
    }

    // Reads a list that ends with a null pointer; a null list gives no roles. The result is sorted
    // so that tests don't depend on the order in which the directory returns groups.
    std::vector<std::string> roles(const AdapterUser *user, int32_t *rc) {
        std::vector<std::string> out;
        char **list = nullptr;
        char *error = nullptr;
        *rc = api_.GetRoles(user, &list, &error);
        for (char **role = list; role != nullptr && *role != nullptr; ++role)
            out.emplace_back(*role);
        host_kit::release_roles(api_, list);
        api_.FreeErrMessage(error);
        std::sort(out.begin(), out.end());
        return out;
    }

    int32_t set_credential(AdapterUser *user, const char *data_source, const char *stored_user,
                           const char *stored_password) {
        // The initialisers are positional: password, data source, user name, which is not the
        // order of this method's parameters. The casts are needed because the fields are not
        // const.
        AdapterCredential entry = {const_cast<char *>(stored_password),
                                   const_cast<char *>(data_source),
                                   const_cast<char *>(stored_user)};
        // The adapter gets no count, so the null pointer marks the end of the list.
        AdapterCredential *entries[] = {&entry, nullptr};
        AdapterUserInfo info = {};
        info.account_status = ACCOUNT_UNKNOWN;
        info.credentials = entries;
        char *error = nullptr;
        int32_t rc = api_.SetUserInfo(user, nullptr, &info, &error);
        // The message operand is evaluated only when the check fails, so a null error is never
        // streamed.
        EXPECT_EQ(error, nullptr) << error;
        api_.FreeErrMessage(error);
        return rc;
    }

    /* Runs the second host with `input` on its standard input; its output. */
    std::string second_host(const std::vector<std::string> &arguments, const std::string &input) {
        std::string program = std::string(TAVREL_BIN_DIR) + "/registry_ldap_host";
        // argv holds bare pointers into program and arguments, so neither may change before the
        // spawn.
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        int to_child[2], from_child[2];
        // Close-on-exec keeps the original pipe ends out of the child, while the copies made by
        // dup2 on 0 and 1 stay open. If the child inherited the write end of its own input, it
        // would never see end of file there.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return "pipe";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends; with from_child[1] still open here, the read loop
        // below would never reach end of file.
        close(to_child[0]);
        close(from_child[1]);
        std::string output;
        if (rc == 0) {
            // All input is written before any output is read, so it has to be short enough for the
            // pipe to take it in one write.
            EXPECT_EQ(write(to_child[1], input.data(), input.size()),
                      static_cast<ssize_t>(input.size()));
        }
        // Gives the child end of file on its standard input.
        close(to_child[1]);
        char buffer[512];
        ssize_t got = 0;
        // An interrupted read is tried again; end of file or another error ends the loop. After a
        // failed spawn no write end is left open, so the loop ends at once.
        while ((got = read(from_child[0], buffer, sizeof buffer)) > 0 ||
               (got < 0 && errno == EINTR)) {
            if (got > 0) output.append(buffer, static_cast<size_t>(got));
        }
        close(from_child[0]);
        if (rc != 0) return "cannot run " + program;
        int status = 0;
        // Waiting comes after the output is drained, because a child blocked on a full pipe would
        // never exit.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        return output;
    }

    regtest::Registry registry_; /* a private slapd */
    host_kit::AdapterExports api_;
    std::string trace_path_;
};

TEST_F(DirectoryHostTest, LoginsCredentialsAndRolesComeFromTheDirectory) {
    {
        LoginResult alice = login("alice", true);
        ASSERT_EQ(alice.rc, RC_OK) << alice.error.value_or("");
        EXPECT_EQ(alice.status(), ACCOUNT_ACTIVE);
        EXPECT_EQ(alice.username(), "alice");
        EXPECT_FALSE(alice.error.has_value());

        LoginResult bob = login("bob", false);
        EXPECT_EQ(bob.rc, RC_OK);
        // Suspension is not a failed login: rc is still RC_OK and only the status tells.
        EXPECT_EQ(bob.status(), ACCOUNT_SUSPENDED);
        LoginResult nobody = login("nobody", false);
        EXPECT_EQ(nobody.rc, 8);
        EXPECT_EQ(nobody.error, "unknown user 'nobody'");
        /* Filter syntax in a name finds no one. */
        EXPECT_EQ(login("*", false).rc, 8);
        // Pasted unescaped into a filter such as (uid=NAME), this would become (uid=alice)(uid=*),
        // so the name has to be matched literally.
        EXPECT_EQ(login("alice)(uid=*", false).rc, 8);

        // The host asks for "ServerDataSrc", while the directory entry is named
        // "SiebelCred-ServerDataSrc".
        Stored stored = credentials(alice.user, "ServerDataSrc");
        EXPECT_EQ(stored.rc, RC_OK);
        EXPECT_EQ(stored.username, "ALICE_DB");
        EXPECT_EQ(stored.password, "alice-db-pw");
        int32_t rc = -1;
        EXPECT_EQ(roles(alice.user, &rc), (std::vector<std::string>{"Admin", "Sales"}));
        EXPECT_EQ(rc, RC_OK);

        /* The directory is asked every time: a change made there shows at once. */
        ASSERT_TRUE(registry_.directory().set_user_valid(kDomain, "alice", false));
        EXPECT_EQ(login("alice", false).status(), ACCOUNT_SUSPENDED);
    }
    // The login results went out of scope with the block above, so only the pool's two contexts
    // and two objects may remain.
    EXPECT_EQ(znadmin_control_live_contexts(), kPoolSize);
    EXPECT_EQ(znadmin_control_live_objects(), kPoolSize);
}

TEST_F(DirectoryHostTest, StoppedServerFailsLoginsAndTheNextInitialisationRecovers) {
    ASSERT_EQ(login("alice", true).rc, RC_OK);
    ASSERT_EQ(znadmin_control_live_contexts(), kPoolSize);

    ASSERT_TRUE(registry_.server().stop());
    LoginResult down = login("alice", false);
    // The same code as for an unknown user; only the error text shows that the directory was the
    // cause.
    EXPECT_EQ(down.rc, 8);
    EXPECT_EQ(down.status(), ACCOUNT_UNKNOWN);
    ASSERT_TRUE(down.error.has_value());
    EXPECT_NE(down.error->find("directory unavailable"), std::string::npos) << *down.error;
    /* The wait of "vxmgrretrytimeout" (1 s), then the failed rebuild. */
    std::vector<std::string> lines = tavrel_test::trace_messages(trace_path_);
    auto down_line = std::find(lines.begin(), lines.end(),
                               "createNewUser(): vxmgrd down.  Waiting before retry.");
    ASSERT_NE(down_line, lines.end());
    // Guards down_line[1] below, which would otherwise read past the end if the waiting message
    // were the last line.
    ASSERT_GE(lines.end() - down_line, 2);
    EXPECT_EQ(down_line[1], "createNewUser(): vxmgrd [may be] back.  Retrying connection.");
    EXPECT_NE(std::find(down_line, lines.end(), "createNewUser(): error recreating context pool."),
              lines.end());
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(kAdminPassword), std::string::npos) << line;
    }
    /* The old pool is gone and no new one could be made. */
    EXPECT_EQ(znadmin_control_live_contexts(), 0);
    EXPECT_EQ(znadmin_control_live_objects(), 0);
    // With no pool and no parameters the result is 3, not the 8 of a failed lookup. The login with
    // parameters after the restart is what makes a new pool.
    EXPECT_EQ(login("alice", false).rc, 3);

    ASSERT_TRUE(registry_.server().restart()) << registry_.server().error();
    {
        LoginResult back = login("alice", true);
        EXPECT_EQ(back.rc, RC_OK) << back.error.value_or("");
        EXPECT_EQ(back.status(), ACCOUNT_ACTIVE);
        EXPECT_EQ(credentials(back.user, "ServerDataSrc").username, "ALICE_DB");
    }
    EXPECT_EQ(znadmin_control_live_contexts(), kPoolSize);
    EXPECT_EQ(znadmin_control_live_objects(), kPoolSize);
}

/* With the directory cache on, a stopped server is ridden out for the users
 * already asked about, and the trace says where the answer came from. */
TEST_F(DirectoryHostTest, CachedAnswersWhileTheServerIsStoppedAreTraced) {
    // Set before the first login, whose answer for alice is the one that must be cached; 60
    // seconds is meant to outlast the test.
    setenv("ZNADMIN_LDAP_CACHE_SECONDS", "60", 1);
    ASSERT_EQ(login("alice", true).rc, RC_OK);
    ASSERT_TRUE(registry_.server().stop());
    /* A user never asked needs the server: the login fails, and the pool is
     * rebuilt on contexts that answer from the cache. */
    EXPECT_EQ(login("carol", false).rc, 8);
    LoginResult alice = login("alice", false);
    EXPECT_EQ(alice.rc, RC_OK) << alice.error.value_or("");
    EXPECT_EQ(alice.status(), ACCOUNT_ACTIVE);
    std::vector<std::string> lines = tavrel_test::trace_messages(trace_path_);
    auto noted = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
        // rfind with position 0 matches only at the start of the line, so the line must be about
        // alice being active and also name the cache as the source.
        return line.rfind("createNewUser(): alice: active: ", 0) == 0 &&
               line.find("answered from the directory cache") != std::string::npos;
    });
    EXPECT_NE(noted, lines.end());
    unsetenv("ZNADMIN_LDAP_CACHE_SECONDS");
}

TEST_F(DirectoryHostTest, TwoHostsSharingTheDirectorySeeEachOthersWrites) {
    LoginResult alice = login("alice", true);
    ASSERT_EQ(alice.rc, RC_OK);
    ASSERT_EQ(set_credential(alice.user, "ServerDataSrc", "HOST1_DB", "host1-pw"), RC_OK);

    // The second host reads its secrets from standard input, the administrator's password on the
    // first line and the credential's on the second. For "get" the second line is compared and
    // reported as "same", so the password itself isn't printed.
    std::string admin = std::string(kAdminPassword) + "\n";
    EXPECT_EQ(second_host({"get", "alice", "ServerDataSrc"}, admin + "host1-pw\n"),
              "rc=0 user=HOST1_DB password=same\n");
    EXPECT_EQ(second_host({"set", "alice", "ServerDataSrc", "HOST2_DB"}, admin + "host2-pw\n"),
              "rc=0\n");
    // alice.user dates from before the other process wrote, so seeing HOST2_DB shows that the
    // credential is read from the directory on request and not kept from the login.
    Stored stored = credentials(alice.user, "ServerDataSrc");
    EXPECT_EQ(stored.username, "HOST2_DB");
    EXPECT_EQ(stored.password, "host2-pw");
    // Exactly one entry is left: ALICE_DB, HOST1_DB and HOST2_DB replaced one another under the
    // same name instead of piling up.
    EXPECT_EQ(registry_.directory().credentials(kDomain, "alice"),
              (std::vector<std::vector<std::string>>{
                  {"SiebelCred-ServerDataSrc", "HOST2_DB", "host2-pw"}}));
}

} /* namespace */
