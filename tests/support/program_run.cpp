/*
 * Starts a child process with its three standard streams on pipes, then runs a poll loop that
 * moves data both ways until every pipe is closed. Only after that does it wait for the child,
 * taking its status and peak memory in one call. Each descriptor is set to -1 once closed, and the
 * loop reads that as "this stream is done". A result with `started` false means no child was
 * created.
 */
#include "program_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char **environ;

namespace tavrel_test {

namespace {

// Closes at most once: the -1 left behind makes a second call harmless, which lets the poll loop
// and the final clean-up both call it.
void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

} /* namespace */

ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &input,
                          const std::map<std::string, std::string> &environment) {
    ProgramResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 puts on
    // descriptors 0, 1 and 2 do not carry the flag and survive.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer into argv_text, so that vector must not change from here until the spawn;
    // envp depends on env_text in the same way.
    for (std::string &text : argv_text) argv.push_back(&text[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        // An inherited entry is left out when the caller supplies the same name, so the child sees
        // one value for it. "PATH=/bin" gives the name "PATH" and is dropped when `environment`
        // has PATH.
        if (environment.count(name) == 0) env_text.push_back(text);
    }
    for (const auto &pair : environment) env_text.push_back(pair.first + "=" + pair.second);
    std::vector<char *> envp;
    for (std::string &text : env_text) envp.push_back(&text[0]);
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept a write end of an output pipe, the reads
    // below would never see end of file and the loop would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int to_child = in_pipe[1];
    int from_out = out_pipe[0];
    int from_err = err_pipe[0];
    if (spawned != 0) {
        close_fd(&to_child);
        close_fd(&from_out);
        close_fd(&from_err);
        return result;
    }
    result.started = true;

    /* Feed standard input and drain both outputs together, so that neither
     * side blocks on a full pipe.
     * A child that outlives the deadline is killed, so a hang fails the
     * test instead of stalling it. */
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // With nothing to send, closing at once gives the child end of file on its standard input.
    if (input.empty()) close_fd(&to_child);
    const auto deadline = std::chrono::steady_clock::now() + kProgramDeadline;
    bool killed = false;
    while (from_out >= 0 || from_err >= 0 || to_child >= 0) {
        // The set is rebuilt on each pass because streams drop out as they close.
        pollfd fds[3];
        nfds_t count = 0;
        if (to_child >= 0) fds[count++] = pollfd{to_child, POLLOUT, 0};
        if (from_out >= 0) fds[count++] = pollfd{from_out, POLLIN, 0};
        if (from_err >= 0) fds[count++] = pollfd{from_err, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!killed && left.count() <= 0) {
            kill(pid, SIGKILL);
            // Set so that the kill happens once; later passes wait without a limit for the output
            // pipes to close, which keeps what the child wrote before it died.
            killed = true;
            close_fd(&to_child);
            continue;
        }
        const int wait_ms = killed ? -1 : static_cast<int>(left.count());
        const int ready = poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == to_child) {
                ssize_t n = write(to_child, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // A write error, such as EPIPE from a child that stopped reading, ends the feeding
                // but not the run; its output is still collected.
                if (n < 0 || written == input.size()) close_fd(&to_child);
                continue;
            }
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fds[i].fd == from_out ? result.out : result.err)
                    .append(buffer, static_cast<size_t>(n));
            } else {
                // Zero is end of file, and a read error is treated the same way.
                close_fd(fds[i].fd == from_out ? &from_out : &from_err);
            }
        }
    }
    close_fd(&to_child);
    close_fd(&from_out);
    close_fd(&from_err);

    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would combine all children waited
    // for. A signal arriving during the wait only restarts it.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    result.max_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} /* namespace tavrel_test */
