/*
 * Runs a program to its end in a separate process and reports how it ended, together with what it
 * wrote to either standard stream. The caller's result is filled in stage by stage, and its flags
 * later decide how the status number is put into words.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trace_file.h"

extern char **environ;

namespace reliability {

namespace {

/* Whether the environment entry `entry` sets the variable that `setting`
 * ("NAME=value") sets. */
bool same_name(const char *entry, const std::string &setting) {
    size_t equals = setting.find('=');
    // The comparison includes the '=', so for "AB=1" three characters count: "AB=2" matches,
    // "ABC=2" does not.
    return std::strncmp(entry, setting.c_str(), equals + 1) == 0;
}

} /* namespace */

ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                   const std::string &output_path) {
    ChildRun run;
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<char *> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string &setting : extra_env)
            replaced = replaced || same_name(*entry, setting);
        // An overridden variable is left out here, so the child does not get two entries for one
        // name.
        if (!replaced) env.push_back(*entry);
    }
    for (const std::string &setting : extra_env) env.push_back(const_cast<char *>(setting.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open: stderr duplicates the descriptor already on the file, so both streams
    // share one offset.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        run.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return run;
    }
    run.started = true;

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(wait_status)) {
        run.exited = true;
        run.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        // Here status holds a signal number, not an exit code; exited tells them apart.
        run.status = WTERMSIG(wait_status);
    }
    run.output = tavrel_test::read_file(output_path);
    return run;
}

std::string describe(const ChildRun &run) {
    if (!run.started) return "not started";
    if (run.exited) return "exit status " + std::to_string(run.status);
    return "killed by signal " + std::to_string(run.status) + " (" + strsignal(run.status) + ")";
}

} /* namespace reliability */
