#pragma once
// Runs a program as a child process: stdin from /dev/null, stdout and stderr
// captured in unnamed temporary files (so the working directory sees only
// what the program itself writes), optionally under a limit on its address
// space, and killed when it runs past a timeout.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvex_test {

// A run still going after this long is a hang: it is killed.
constexpr std::chrono::milliseconds CHILD_TIMEOUT = std::chrono::seconds(60);

struct ChildRun {
    bool finished = false;  // false: killed at the timeout, or never started
    bool exited = false;    // ended through exit(); otherwise by `signal`
    int status = 0;         // exit status, 0..255
    int signal = 0;
    std::string out;
    std::string err;
};

namespace detail {

inline std::string read_whole(std::FILE* file)
{
    std::string bytes;
    std::rewind(file);
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    return bytes;
}

// The inherited environment with `extra` entries ("NAME=value") replacing
// those of the same name, the extra entries last.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

}  // namespace detail

// Runs argv[0] (a path, not searched for) with the given arguments. With a
// `working_directory` the child starts there, otherwise in the current one.
inline ChildRun run_child(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& extra_environment = {},
                          std::optional<rlim_t> address_space_limit = std::nullopt,
                          std::chrono::milliseconds timeout = CHILD_TIMEOUT, const std::string& working_directory = "")
{
    ChildRun run;
    if (arguments.empty()) {
        ADD_FAILURE() << "no program to run";
        return run;
    }
    std::vector<std::string> environment = detail::environment_with(extra_environment);
    std::vector<std::string> owned_arguments = arguments;
    std::vector<char*> argv, envp;
    for (std::string& a : owned_arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
        ADD_FAILURE() << "no temporary file for the child's output";
        if (out != nullptr) std::fclose(out);
        if (err != nullptr) std::fclose(err);
        return run;
    }
    // The originals stay out of the child; it sees them only as 1 and 2.
    (void)fcntl(fileno(out), F_SETFD, FD_CLOEXEC);
    (void)fcntl(fileno(err), F_SETFD, FD_CLOEXEC);
    const int out_fd = fileno(out);
    const int err_fd = fileno(err);

    // The child reports a failure to start through this pipe; a successful
    // exec closes it without a word.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        std::fclose(out);
        std::fclose(err);
        return run;
    }

    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(report[0]);
        close(report[1]);
        std::fclose(out);
        std::fclose(err);
        return run;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int in = open("/dev/null", O_RDONLY);
        int failure = 0;
        if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) failure = errno;
        if (failure == 0 && !working_directory.empty() && chdir(working_directory.c_str()) != 0) failure = errno;
        if (failure == 0 && address_space_limit.has_value()) {
            const rlimit limit = {*address_space_limit, *address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) failure = errno;
        }
        if (failure == 0) {
            execve(argv[0], argv.data(), envp.data());
            failure = errno;
        }
        (void)!write(report[1], &failure, sizeof failure);
        _exit(127);
    }
    close(report[1]);
    int failure = 0;
    ssize_t got = 0;
    do {
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int wait_status = 0;
    if (got > 0) {
        (void)waitpid(pid, &wait_status, 0);
        ADD_FAILURE() << "cannot start " << arguments[0] << ": " << std::strerror(failure);
        std::fclose(out);
        std::fclose(err);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            break;
        }
        if (done < 0) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (run.finished) {
        run.exited = WIFEXITED(wait_status);
        if (run.exited) run.status = WEXITSTATUS(wait_status);
        if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
    }
    run.out = detail::read_whole(out);
    run.err = detail::read_whole(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

}  // namespace quorvex_test
