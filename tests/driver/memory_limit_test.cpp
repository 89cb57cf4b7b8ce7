// The built quorvex program under a limit on its address space. A volume whose
// working set does not fit must end with "Error: out of memory", status -1 and
// no keypoint file; a small volume runs normally under the same limit.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"

extern char** environ;

namespace quorvex {
namespace {

using quorvex_test::read_file;
using quorvex_test::ScratchDir;

constexpr auto RUN_TIMEOUT = std::chrono::seconds(60);

struct LimitedRun {
    bool finished = false;
    bool exited = false;
    int status = 0;
    int signal = 0;
};

// Runs argv[0] in the working directory with its address space limited to
// `limit_bytes` (no limit when 0), stdin from /dev/null, stdout and stderr
// into the files `stdout_path` and `stdout_path` + ".err". Kills it at the
// timeout.
LimitedRun run_limited(const std::vector<std::string>& arguments, rlim_t limit_bytes, const std::string& stdout_path,
                       const std::vector<std::string>& extra_environment)
{
    std::vector<std::string> owned = arguments;
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = extra_environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);  // earlier entries win
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string stderr_path = stdout_path + ".err";
    LimitedRun run;
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        if (limit_bytes != 0) {
            const rlimit limit = {limit_bytes, limit_bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
    int wait_status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (run.finished) {
        run.exited = WIFEXITED(wait_status);
        if (run.exited) run.status = WEXITSTATUS(wait_status);
        if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
    }
    return run;
}

constexpr rlim_t MIB = rlim_t{1} << 20;

struct Case {
    const char* name;
    int size;      // the volume has size^3 voxels
    rlim_t limit;  // address space of the program
    std::string out;
    int status;
};

TEST(MemoryLimit, AVolumeBeyondTheLimitEndsWithOutOfMemoryAndNoKeypointFile)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here";
#endif
#endif
    // The program itself starts in about 10 MiB of address space. A 256^3
    // volume is 64 MiB of input; the pipeline then needs at least five more
    // volumes of that size (the scratch and the level buffers). Under 200 MiB
    // the input loads and the working set cannot be had; under 40 MiB already
    // the input's own storage cannot be had. Either allocation failure is
    // reported the same way. The 64^3 volume (1 MiB, a working set of a few
    // MiB) shows that the limit leaves the program room to run: a constant
    // zero volume has no strict extremum, so no octave finds a keypoint.
    const std::string no_keypoint_octaves =
        "Scale 0: blur...diff...peaks...0...subsample...done.\n"
        "Scale 1: blur...diff...peaks...0...subsample...done.\n"
        "Scale 2: blur...diff...peaks...0...subsample...done.\n"
        "Scale 3: blur...diff...peaks...0...subsample...done.\n"
        "Scale 4: blur...diff...peaks...0...subsample...done.\n"
        "Scale 5: blur...";
    const Case cases[] = {
        {"working set beyond the limit", 256, 200 * MIB,
         "Extracting features: v.txt\nError: out of memory\n", 255},
        {"input beyond the limit", 256, 40 * MIB, "Extracting features: v.txt\nError: out of memory\n", 255},
        {"small volume within the limit", 64, 200 * MIB, "Extracting features: v.txt\n" + no_keypoint_octaves, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string size = std::to_string(c.size);
        const LimitedRun made =
            run_limited({QUORVEX_MAKE_VOLUME, "constant", size, size, size, "v", "--value", "0"}, 0, "made.txt", {});
        ASSERT_TRUE(made.finished && made.exited && made.status == 0) << "make_volume failed";

        // Every extra thread reserves its own stack and allocator arena, so
        // the address space a run needs grows with the number of cores; one
        // thread makes the limit mean the same on every machine.
        const LimitedRun run =
            run_limited({QUORVEX_BINARY, "v.txt", "out.key"}, c.limit, "stdout.txt", {"OMP_NUM_THREADS=1"});
        ASSERT_TRUE(run.finished) << "still running after the timeout; killed";
        ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(read_file("stdout.txt"), c.out);
        EXPECT_EQ(read_file("stdout.txt.err"), "");  // every message goes to standard output
        if (c.status == 0)
            EXPECT_EQ(read_file("out.key"), "Features: 0\nScale-space locations [x y z scale]:\n");
        else
            EXPECT_FALSE(std::filesystem::exists("out.key")) << "a keypoint file was written";
    }
}

}  // namespace
}  // namespace quorvex
