/*
 * registry-admin killed with SIGKILL at random points of its writes, while
 * libvxadminapi.so reads the same file from this process.
 *
 * Each lane is one registry file, one writer (this test, running
 * registry-admin one command at a time) and two reader threads, each with a
 * context of its own. A trial runs a random number of writes to the end and
 * then one more that is killed after a random delay within the time a
 * command takes (every other trial within its last 40 %, where the
 * transaction and its commit fall). After every kill:
 *  - `registry-admin check` passes;
 *  - the file holds every write whose command exited 0, and the killed one
 *    either wholly or not at all (the file is read back and compared with a
 *    model of the writes);
 * and throughout, the readers never see a half-made change. What they look
 * at: every user the writer has finished setting up has a credential "base"
 * and is a member of "everyone", and each credential's stored user and
 * stored password carry the same token (both are written by one command).
 * The commands that could leave a user without them halfway are `user
 * remove` (the user with its credentials and memberships) and `cred set`
 * over an existing credential (both fields). So a finished user that is
 * found must hold "base" with matching tokens and "everyone", and may be
 * missing only once its removal has begun.
 *
 * TAVREL_KILL_TRIALS (default RELIABILITY_KILL_TRIALS) and
 * TAVREL_KILL_WRITES (the most writes before a trial's kill, default
 * RELIABILITY_KILL_WRITES; each trial draws 1 to that many) set the size.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry_store.h"
#include "temp_dir.h"
#include "vxadminapi.h"
#include "vxadminapi_codes.h"

extern char **environ;

namespace {

constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "K1ll-Trial-Adm1n";
constexpr int kSlots = 6;       /* users alive at once in a lane, at most */
constexpr int kExtraCreds = 3;  /* credentials x1..x3 besides "base" */
constexpr int kExtraGroups = 3; /* groups g1..g3 besides "everyone" */
constexpr int kLanes = 2;
constexpr int kReadersPerLane = 2;

int setting(const char *name, int fallback) {
    const char *text = getenv(name);
    return text != nullptr && atoi(text) > 0 ? atoi(text) : fallback;
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

/* How one registry-admin command ended. */
struct AdminRun {
    bool exited = false;
    int status = -1; /* exit status when exited */
    int signal = 0;  /* the signal that ended it otherwise */
    double ms = 0;   /* from spawn to reaping */
    std::string err;
};

/* Runs registry-admin with `args`, `input` on standard input; when
 * kill_after_us >= 0, sends SIGKILL that long after the spawn (a command
 * that has already ended by then is reaped as it ended). */
AdminRun run_admin(const std::vector<std::string> &args, const std::string &input,
                   long kill_after_us) {
    AdminRun run;
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> argv;
    std::string program = REGISTRY_ADMIN_PATH;
    argv.push_back(&program[0]);
    std::vector<std::string> copies = args;
    for (std::string &arg : copies) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    double start = now_ms();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(err[1]);
    if (rc == 0) {
        /* Small enough for the pipe's buffer; a child already gone gives
         * EPIPE (SIGPIPE is ignored by the test). */
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {}
        close(in[1]);
        if (kill_after_us >= 0) {
            double until = start + static_cast<double>(kill_after_us) / 1e3;
            double left = until - now_ms();
            if (left > 0)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<long>(left * 1e3)));
            kill(pid, SIGKILL);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        run.ms = now_ms() - start;
        run.exited = WIFEXITED(status);
        run.status = run.exited ? WEXITSTATUS(status) : -1;
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    } else {
        close(in[1]);
    }
    char buffer[4096];
    ssize_t got;
    while ((got = read(err[0], buffer, sizeof buffer)) > 0) {
        run.err.append(buffer, static_cast<size_t>(got));
    }
    close(err[0]);
    return run;
}

/* What the file should hold for one user. Credentials: resource -> token;
 * the stored user is "S-token" and the stored password "P-token". */
struct UserModel {
    bool valid = true;
    std::string password;
    std::map<std::string, std::string> creds;
    std::vector<std::string> groups; /* in membership order */
};
using Model = std::map<std::string, UserModel>;

std::string describe(const Model &model) {
    std::ostringstream out;
    for (const auto &user : model) {
        out << user.first << (user.second.valid ? " active" : " suspended") << " creds{";
        for (const auto &cred : user.second.creds) out << cred.first << "=" << cred.second << " ";
        out << "} groups{";
        for (const auto &group : user.second.groups) out << group << " ";
        out << "}\n";
    }
    return out.str();
}

/* Whether a stored user "S-t" and password "P-t" come from one write, and
 * its token t. */
bool one_write(const std::string &sso_user, const std::string &sso_password, std::string *token) {
    if (sso_user.size() < 3 || sso_user.compare(0, 2, "S-") != 0) return false;
    if (sso_password.size() < 3 || sso_password.compare(0, 2, "P-") != 0) return false;
    *token = sso_user.substr(2);
    return sso_password.substr(2) == *token;
}

/* Reads the lane's domain back from the file into `model` (passwords are
 * not readable: matches_passwords checks them). */
bool read_file(const std::string &path, Model *model, std::string *why) {
    regstore *store = nullptr;
    char *error = nullptr;
    int status = regstore_open(path.c_str(), 0, &store, &error);
    bool ok = status == REGSTORE_OK;
    regstore_user *users = nullptr;
    size_t count = 0;
    if (ok) ok = regstore_list_users(store, kDomain, &users, &count, &error) == REGSTORE_OK;
    for (size_t i = 0; ok && i < count; ++i) {
        UserModel &user = (*model)[users[i].name];
        user.valid = users[i].valid != 0;
        char **groups = nullptr;
        size_t group_count = 0;
        ok = regstore_list_memberships(store, kDomain, users[i].name, &groups, &group_count,
                                       &error) == REGSTORE_OK;
        for (size_t g = 0; ok && g < group_count; ++g) user.groups.push_back(groups[g]);
        regstore_free_names(groups, group_count);
        regstore_credential *creds = nullptr;
        size_t cred_count = 0;
        if (ok) {
            ok = regstore_list_credentials(store, kDomain, users[i].name, &creds, &cred_count,
                                           &error) == REGSTORE_OK;
        }
        for (size_t c = 0; ok && c < cred_count; ++c) {
            std::string token;
            if (!one_write(creds[c].sso_user, creds[c].sso_password, &token)) {
                *why = "credential " + std::string(creds[c].resource_id) + " of " + users[i].name +
                       " holds a stored user and password of different writes";
                ok = false;
            } else {
                user.creds[creds[c].resource_id] = token;
            }
        }
        regstore_free_credentials(creds, cred_count);
    }
    regstore_free_users(users, count);
    if (!ok && why->empty()) *why = error != nullptr ? error : "read failed";
    free(error);
    regstore_close(store);
    return ok;
}

bool matches_passwords(const std::string &path, const Model &model) {
    regstore *store = nullptr;
    if (regstore_open(path.c_str(), 0, &store, nullptr) != REGSTORE_OK) return false;
    bool ok = true;
    for (const auto &user : model) {
        ok = ok &&
             regstore_check_user_password(store, kDomain, user.first.c_str(),
                                          user.second.password.c_str(), nullptr) == REGSTORE_OK;
    }
    regstore_close(store);
    return ok;
}

bool same_rows(const Model &a, const Model &b) {
    if (a.size() != b.size()) return false;
    for (const auto &user : a) {
        auto other = b.find(user.first);
        if (other == b.end() || other->second.valid != user.second.valid ||
            other->second.creds != user.second.creds || other->second.groups != user.second.groups)
            return false;
    }
    return true;
}

/* Where a user slot is, published for the readers: generation << 3 | state.
 * The user's name is "u<slot>-<generation>". */
enum SlotState : uint64_t {
    kEmpty = 0,    /* no user in the file */
    kAdded = 1,    /* added, no "base" yet */
    kBased = 2,    /* "base" stored, not yet in "everyone" */
    kComplete = 3, /* both, acknowledged: the readers' invariant holds */
    kRemoving = 4, /* its `user remove` has begun */
};

std::string user_name(int slot, uint64_t generation) {
    return "u" + std::to_string(slot) + "-" + std::to_string(generation);
}

/* One write: the command, and what it does to the model when it commits. */
struct Write {
    std::vector<std::string> args;
    std::string input;
    int slot = -1;
    SlotState after = kComplete; /* the slot's state once it has committed */
    Model next;                  /* the model with it committed */
};

struct Lane {
    std::string path;
    std::atomic<uint64_t> slots[kSlots];
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::mutex failure_lock;
    std::string failure; /* the readers' first complaint */

    void complain(const std::string &what) {
        std::lock_guard<std::mutex> guard(failure_lock);
        if (failure.empty()) failure = what;
    }
};

uint32_t response_code(znadmin_response response) {
    return response != nullptr ? znadmin_response_getcode(response, 0) : 0;
}

/* One read of a finished user by a reader: its credentials, then its
 * groups. `word` is the slot as loaded before; the user may be missing only
 * once its removal has begun. */
void check_user(Lane &lane, znadmin_context context, int slot, uint64_t word) {
    std::string name = user_name(slot, word >> 3);
    auto removal_begun = [&] { return (word & 7) == kRemoving || lane.slots[slot].load() != word; };
    uint32_t count = 0;
    znadmin_ssocred *creds = nullptr;
    znadmin_response response = nullptr;
    int rc = znadmin_ssocred_list(context, name.c_str(), &count, &creds, &response);
    if (rc == 1) {
        bool base = false;
        for (uint32_t i = 0; i < count; ++i) {
            std::string id = znadmin_ssocred_getid(creds[i]);
            std::string token;
            if (!one_write(znadmin_ssocred_getssouser(creds[i]),
                           znadmin_ssocred_getssopassword(creds[i]), &token)) {
                lane.complain("reader: credential " + id + " of " + name +
                              " has a stored user and password of different writes");
            }
            base = base || id == "base";
            znadmin_free(creds[i]);
        }
        znadmin_free(creds);
        if (!base) lane.complain("reader: " + name + " is there without its credential base");
    } else if (response_code(response) != ZNADMIN_CODE_UNKNOWN_USER || !removal_begun()) {
        const char *message = response != nullptr ? znadmin_response_getmessage(response, 0) : "";
        lane.complain("reader: credentials of " + name + " failed: " + message);
    }
    znadmin_free(response);
    response = nullptr;

    char **groups = nullptr;
    count = 0;
    rc = znadmin_user_getmemberships(context, name.c_str(), &count, &groups, &response);
    if (rc == 1) {
        bool everyone = false;
        for (uint32_t i = 0; i < count; ++i) {
            everyone = everyone || std::string(groups[i]) == "everyone";
            znadmin_free(groups[i]);
        }
        znadmin_free(groups);
        if (!everyone) lane.complain("reader: " + name + " is there without group everyone");
    } else if (response_code(response) != ZNADMIN_CODE_UNKNOWN_USER || !removal_begun()) {
        const char *message = response != nullptr ? znadmin_response_getmessage(response, 0) : "";
        lane.complain("reader: memberships of " + name + " failed: " + message);
    }
    znadmin_free(response);
    lane.reads.fetch_add(2);
}

void read_loop(Lane &lane, znadmin_context context, unsigned seed) {
    std::mt19937 random(seed);
    while (!lane.stop.load()) {
        int slot = static_cast<int>(random() % kSlots);
        uint64_t word = lane.slots[slot].load();
        uint64_t state = word & 7;
        if (state == kComplete || state == kRemoving) check_user(lane, context, slot, word);
        /* Some thousands of reads a second, dozens during each write, and
         * cores left for the rest of the suite running beside it. */
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

/* The writer of one lane: the model, the slots' states, the choice of the
 * next write. */
class Writer {
  public:
    Writer(Lane &lane, unsigned seed) : lane_(lane), random_(seed) {}

    Write next() {
        int slot = static_cast<int>(random_() % kSlots);
        uint64_t word = lane_.slots[slot].load();
        uint64_t generation = word >> 3;
        std::string name = user_name(slot, generation);
        Write w;
        w.slot = slot;
        w.next = model_;
        std::string token = std::to_string(++tokens_);
        switch (word & 7) {
            case kEmpty:
                w.args = {"user", "add", name, "--password-stdin"};
                w.input = "pw-" + token + "\n";
                w.next[name].password = "pw-" + token;
                w.after = kAdded;
                return w;
            case kAdded:
                w.args = {"cred", "set", name, "base", "--sso-user", "S-" + token};
                w.input = "P-" + token + "\n";
                w.next[name].creds["base"] = token;
                w.after = kBased;
                return w;
            case kBased:
                w.args = {"member", "add", "everyone", name};
                w.next[name].groups.push_back("everyone");
                w.after = kComplete;
                return w;
            default:
                break;
        }
        UserModel &user = w.next[name];
        std::string extra = std::to_string(1 + random_() % kExtraCreds);
        std::string group = "g" + std::to_string(1 + random_() % kExtraGroups);
        switch (random_() % 8) {
            case 0:
                w.args = {"user", "set-valid", name, user.valid ? "no" : "yes"};
                user.valid = !user.valid;
                break;
            case 1:
                w.args = {"user", "set-password", name};
                w.input = "pw-" + token + "\n";
                user.password = "pw-" + token;
                break;
            case 2:
            case 3: {
                std::string resource = random_() % 2 ? "base" : "x" + extra;
                w.args = {"cred", "set", name, resource, "--sso-user", "S-" + token};
                w.input = "P-" + token + "\n";
                user.creds[resource] = token;
                break;
            }
            case 4:
                if (user.creds.count("x" + extra) == 0) return next();
                w.args = {"cred", "remove", name, "x" + extra};
                user.creds.erase("x" + extra);
                break;
            case 5: {
                auto at = std::find(user.groups.begin(), user.groups.end(), group);
                if (at == user.groups.end()) {
                    w.args = {"member", "add", group, name};
                    user.groups.push_back(group);
                } else {
                    w.args = {"member", "remove", group, name};
                    user.groups.erase(at);
                }
                break;
            }
            case 6:
                w.args = {"user", "remove", name};
                w.next.erase(name);
                w.after = kEmpty;
                break;
            default:
                w.args = {"cred", "set", name, "x" + extra, "--sso-user", "S-" + token};
                w.input = "P-" + token + "\n";
                user.creds["x" + extra] = token;
                break;
        }
        return w;
    }

    /* Publishes the removal before its command starts. */
    void starting(const Write &w) {
        if (w.after == kEmpty) {
            uint64_t word = lane_.slots[w.slot].load();
            lane_.slots[w.slot].store((word & ~uint64_t{7}) | kRemoving);
        }
    }

    void committed(const Write &w) {
        model_ = w.next;
        uint64_t word = lane_.slots[w.slot].load();
        uint64_t generation = word >> 3;
        if (w.after == kEmpty) ++generation;
        lane_.slots[w.slot].store(generation << 3 | w.after);
    }

    /* A write that did not commit: the slot goes back to where it was. */
    void lost(const Write &w) {
        uint64_t word = lane_.slots[w.slot].load();
        if ((word & 7) == kRemoving) lane_.slots[w.slot].store((word & ~uint64_t{7}) | kComplete);
    }

    const Model &model() const { return model_; }

  private:
    Lane &lane_;
    std::mt19937 random_;
    Model model_;
    long tokens_ = 0;
};

std::string command_line(const Write &w) {
    std::string line = "registry-admin";
    for (const std::string &arg : w.args) line += " " + arg;
    return line;
}

struct LaneResult {
    int trials = 0;
    long writes = 0;
    int killed_committed = 0;
    int killed_lost = 0;
    int killed_after_exit = 0;
    std::vector<double> durations;
    std::string failure;
};

std::vector<std::string> on_file(const std::string &path, std::vector<std::string> args) {
    args.insert(args.begin(), {"--file", path});
    return args;
}

/* Runs `trials` trials on the lane's file, which holds the domain and the
 * groups already. */
void run_lane(Lane &lane, int trials, int max_writes, unsigned seed, LaneResult *result) {
    Writer writer(lane, seed);
    std::mt19937 random(seed + 1);
    double typical_ms = 8;
    auto fail = [&](const std::string &what) {
        if (result->failure.empty()) result->failure = what;
    };
    for (int trial = 0; trial < trials && result->failure.empty(); ++trial) {
        int writes = 1 + static_cast<int>(random() % static_cast<unsigned>(max_writes));
        for (int i = 0; i < writes && result->failure.empty(); ++i) {
            Write w = writer.next();
            writer.starting(w);
            AdminRun run = run_admin(on_file(lane.path, w.args), w.input, -1);
            ++result->writes;
            if (!run.exited || run.status != 0) {
                fail(command_line(w) + " failed: " + run.err);
                break;
            }
            writer.committed(w);
            result->durations.push_back(run.ms);
            typical_ms = 0.9 * typical_ms + 0.1 * run.ms;
        }
        if (!result->failure.empty()) break;

        /* The killed write. Most of a command's run is the program's start
         * and the file's opening; its transaction and commit come at about
         * 0.6 to 0.9 of it. So every other kill falls anywhere in the run,
         * and the others in its last 40 %. */
        Write w = writer.next();
        writer.starting(w);
        double from = trial % 2 == 0 ? 0.0 : 0.6;
        std::uniform_real_distribution<double> point(from, 1.0);
        long delay_us = static_cast<long>(point(random) * typical_ms * 1000);
        AdminRun run = run_admin(on_file(lane.path, w.args), w.input, delay_us);
        ++result->writes;
        ++result->trials;
        if (run.exited && run.status != 0) {
            fail(command_line(w) + " failed before its kill: " + run.err);
            break;
        }

        AdminRun check = run_admin(on_file(lane.path, {"check"}), "", -1);
        if (!check.exited || check.status != 0) {
            fail("check after killing " + command_line(w) + " (trial " + std::to_string(trial) +
                 "): " + check.err);
            break;
        }
        Model found;
        std::string why;
        if (!read_file(lane.path, &found, &why)) {
            fail("after killing " + command_line(w) + ": " + why);
            break;
        }
        /* Every write changes the model, so the two states differ. */
        if (same_rows(found, w.next) && matches_passwords(lane.path, w.next)) {
            writer.committed(w);
            if (run.exited) {
                ++result->killed_after_exit;
            } else {
                ++result->killed_committed;
            }
        } else if (same_rows(found, writer.model()) &&
                   matches_passwords(lane.path, writer.model())) {
            if (run.exited) {
                fail(command_line(w) + " exited 0 but its write is not in the file");
                break;
            }
            writer.lost(w);
            ++result->killed_lost;
        } else {
            fail("after killing " + command_line(w) + " (trial " + std::to_string(trial) +
                 ") the file holds neither the state before nor after it.\nexpected before:\n" +
                 describe(writer.model()) + "after:\n" + describe(w.next) + "found:\n" +
                 describe(found));
            break;
        }
    }
}

TEST(RegistryKill, KilledWritesLeaveTheFileWholeAndLoseNoAcknowledgedWrite) {
    signal(SIGPIPE, SIG_IGN);
    int trials = setting("TAVREL_KILL_TRIALS", RELIABILITY_KILL_TRIALS);
    int max_writes = setting("TAVREL_KILL_WRITES", RELIABILITY_KILL_WRITES);
    tavrel_test::TempDir dir;
    Lane lanes[kLanes];
    std::vector<znadmin_context> contexts;
    for (int l = 0; l < kLanes; ++l) {
        Lane &lane = lanes[l];
        lane.path = dir.file("registry-" + std::to_string(l) + ".db");
        for (auto &slot : lane.slots) slot.store(kEmpty);
        AdminRun made =
            run_admin({"--file", lane.path, "create", "--domain", kDomain, "--admin", kAdmin},
                      std::string(kAdminPassword) + "\n", -1);
        ASSERT_EQ(made.status, 0) << made.err;
        for (const char *group : {"everyone", "g1", "g2", "g3"}) {
            AdminRun added = run_admin(on_file(lane.path, {"group", "add", group}), "", -1);
            ASSERT_EQ(added.status, 0) << added.err;
        }
        /* The library reads the location when a context is made. */
        setenv("ZNADMIN_REGISTRY", lane.path.c_str(), 1);
        for (int r = 0; r < kReadersPerLane; ++r) {
            znadmin_context context = nullptr;
            znadmin_response response = nullptr;
            int rc = znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain, &context,
                                                    &response);
            znadmin_free(response);
            ASSERT_EQ(rc, 1);
            contexts.push_back(context);
        }
    }
    unsetenv("ZNADMIN_REGISTRY");

    std::vector<std::thread> readers;
    for (int l = 0; l < kLanes; ++l) {
        for (int r = 0; r < kReadersPerLane; ++r) {
            readers.emplace_back(read_loop, std::ref(lanes[l]),
                                 contexts[static_cast<size_t>(l * kReadersPerLane + r)],
                                 static_cast<unsigned>(100 + l * 10 + r));
        }
    }
    LaneResult results[kLanes];
    std::vector<std::thread> writers;
    double start = now_ms();
    for (int l = 0; l < kLanes; ++l) {
        int share = trials / kLanes + (l < trials % kLanes ? 1 : 0);
        writers.emplace_back(run_lane, std::ref(lanes[l]), share, max_writes,
                             static_cast<unsigned>(7 + l), &results[l]);
    }
    for (std::thread &t : writers) t.join();
    double elapsed_s = (now_ms() - start) / 1e3;
    for (Lane &lane : lanes) lane.stop.store(true);
    for (std::thread &t : readers) t.join();
    for (znadmin_context context : contexts) {
        znadmin_response response = nullptr;
        znadmin_context_delete(context, &response);
        znadmin_free(response);
        znadmin_free(context);
    }

    LaneResult total;
    long reads = 0;
    for (int l = 0; l < kLanes; ++l) {
        EXPECT_EQ(results[l].failure, "") << "lane " << l;
        EXPECT_EQ(lanes[l].failure, "") << "lane " << l;
        total.trials += results[l].trials;
        total.writes += results[l].writes;
        total.killed_committed += results[l].killed_committed;
        total.killed_lost += results[l].killed_lost;
        total.killed_after_exit += results[l].killed_after_exit;
        total.durations.insert(total.durations.end(), results[l].durations.begin(),
                               results[l].durations.end());
        reads += lanes[l].reads.load();
    }
    EXPECT_EQ(total.trials, trials);
    std::sort(total.durations.begin(), total.durations.end());
    double median = total.durations.empty() ? 0 : total.durations[total.durations.size() / 2];
    printf(
        "kill trials: %d, writes %ld (median %.1f ms each), killed writes committed %d, "
        "lost %d, done before the kill %d; reader calls %ld; %.1f s\n",
        total.trials, total.writes, median, total.killed_committed, total.killed_lost,
        total.killed_after_exit, reads, elapsed_s);
    /* Kills spread over a command's run land both before and after its
     * commit; a trial run where all of them fell on one side tried nothing. */
    if (total.trials >= 50) {
        EXPECT_GT(total.killed_committed + total.killed_after_exit, 0);
        EXPECT_GT(total.killed_lost, 0);
    }
}

} /* namespace */
