// The program killed with SIGKILL at random moments, many during the
// writing of its keypoint file: the keypoint file is every time either as
// it was before the run (absent, or an earlier file) or complete and equal
// to that of a run that was not killed, and every diagnostic image present
// is a complete one. A run that ends by itself leaves no temporary file.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvex_test::ChildRun;
using quorvex_test::read_file;
using quorvex_test::run_child;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;

// Three kinds of run, each repeated until it has happened often enough:
// killed at a random moment of the first 80% of a run (25 kills); killed
// at a random moment of the first 80% of the writing of the keypoint file,
// after its temporary appears, and still writing when killed (25 such
// kills); left to end by itself, over an earlier file and without (2 runs).
// A run that ends before its moment (a busy machine) is checked all the
// same and tried again with a shorter range, up to 4 tries per wanted run.
enum class Kind { killed_anywhere, killed_while_writing, not_killed };
struct Plan {
    Kind kind;
    int wanted;
    const char* name;
};
constexpr Plan PLANS[] = {{Kind::killed_anywhere, 25, "killed anywhere"},
                          {Kind::killed_while_writing, 25, "killed while writing"},
                          {Kind::not_killed, 2, "not killed"}};
constexpr int TRIES_PER_RUN = 4;
constexpr double MOMENT_RANGE = 0.8;
constexpr int KILLS_MIN = 50;

// The earlier keypoint file that half of the runs start with.
const std::string EARLIER_FILE = "Features: 1\nScale-space locations [x y z scale]:\n1.0\t2.0\t3.0\t4.0\n";

// Starts the program in `folder` on `input`, writing out.key; its output
// goes to /dev/null. Returns the child's pid.
pid_t start_program(const std::string& folder, const std::string& input)
{
    const pid_t child = fork();
    if (child == 0) {
        // A lower priority than the test's, so the kill comes when it is
        // meant to even on a busy machine.
        (void)::setpriority(PRIO_PROCESS, 0, 10);  // only a matter of timing
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(folder.c_str()) != 0) _exit(127);
        ::execl(QUORVEX_BINARY, QUORVEX_BINARY, input.c_str(), "out.key", static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Watches `folder` for the keypoint file's temporary: created, and renamed
// away. The kernel queues the events, so none is missed however the test
// process is scheduled.
struct TemporaryWatch {
    int fd = -1;
    explicit TemporaryWatch(const std::string& folder)
    {
        fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd >= 0 && ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_FROM) < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~TemporaryWatch()
    {
        if (fd >= 0) ::close(fd);
    }
    TemporaryWatch(const TemporaryWatch&) = delete;
    TemporaryWatch& operator=(const TemporaryWatch&) = delete;

    // Waits until the temporary of out.key is created or renamed away, as
    // `wanted` says, and returns its name; or returns "" when `child` has
    // ended first. Events read beyond the one returned wait for the next call.
    std::string next(pid_t child, uint32_t wanted)
    {
        for (;;) {
            while (!pending.empty()) {
                const auto [mask, name] = pending.front();
                pending.pop_front();
                if ((mask & wanted) != 0 && name.rfind(".out.key.", 0) == 0) return name;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                alignas(inotify_event) char buffer[4096];
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    pending.emplace_back(event->mask, event->len > 0 ? std::string(event->name) : std::string());
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                continue;
            }
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                return "";
        }
    }
    // Drops the events of earlier runs.
    void clear()
    {
        alignas(inotify_event) char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        pending.clear();
    }

    std::deque<std::pair<uint32_t, std::string>> pending;
};

// Every hidden file in `folder`: temporaries a killed run left.
std::vector<std::string> hidden_files(const std::string& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

// True when `bytes` is a whole P5 image: its header, then exactly width x
// height bytes.
bool is_complete_pgm(const std::string& bytes)
{
    int width = 0, height = 0, maximum = 0, header = 0;
    if (std::sscanf(bytes.c_str(), "P5\n%d %d\n%d\n%n", &width, &height, &maximum, &header) != 3 || header == 0)
        return false;
    return maximum == 255 && bytes.size() == static_cast<std::size_t>(header) +
                                                 static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

TEST(KillAtAnyMoment, LeavesTheEarlierFileOrTheCompleteNewOne)
{
    ScratchDir scratch;
    // 850 keypoints or so: their file takes a few milliseconds to write,
    // sync and rename, in a run of half a second.
    const ChildRun made =
        run_child({QUORVEX_MAKE_VOLUME, "blobs", "128", "128", "128", "v", "--seed", "3", "--count", "20000"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string input = (scratch.path() / "v.txt").string();

    // The reference: a run that is not killed, timed, with the moments its
    // temporary appears and is renamed away.
    fs::create_directory("reference");
    TemporaryWatch reference_watch("reference");
    ASSERT_GE(reference_watch.fd, 0) << "no inotify";
    const Clock::time_point start = Clock::now();
    const pid_t reference = start_program("reference", input);
    ASSERT_GT(reference, 0);
    const bool created = !reference_watch.next(reference, IN_CREATE).empty();
    const Clock::time_point temporary_seen = Clock::now();
    const bool renamed = created && !reference_watch.next(reference, IN_MOVED_FROM).empty();
    const Clock::time_point temporary_gone = Clock::now();
    int status = 0;
    ASSERT_EQ(::waitpid(reference, &status, 0), reference);
    const auto run_time = Clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string expected = read_file("reference/out.key");
    ASSERT_EQ(expected.rfind("Features: ", 0), 0u);
    ASSERT_GT(std::stoi(expected.substr(10)), 500) << "too few keypoints for a write that takes time";
    EXPECT_TRUE(hidden_files("reference").empty()) << "a run that ended by itself left a temporary";
    ASSERT_TRUE(created && renamed) << "the keypoint file was not written through a temporary";
    const auto write_time = temporary_gone - temporary_seen;

    std::random_device entropy;
    const unsigned seed = entropy();
    std::mt19937 random(seed);
    SCOPED_TRACE("random seed " + std::to_string(seed) + ", run " +
                 std::to_string(std::chrono::duration<double>(run_time).count()) + " s, keypoint file written in " +
                 std::to_string(std::chrono::duration<double>(write_time).count() * 1e3) + " ms");

    fs::create_directory("runs");
    TemporaryWatch watch("runs");
    ASSERT_GE(watch.fd, 0) << "no inotify";
    double moment_range = MOMENT_RANGE * std::chrono::duration<double>(run_time).count();
    double writing_range = MOMENT_RANGE * std::chrono::duration<double>(write_time).count();
    int kills = 0, ended_by_itself = 0, run = 0;
    int done[3] = {0, 0, 0};
    for (const Plan& plan : PLANS) {
        int& successes = done[static_cast<int>(plan.kind)];
        for (int attempt = 0; successes < plan.wanted && attempt < plan.wanted * TRIES_PER_RUN; ++attempt, ++run) {
            const bool had_earlier_file = run % 2 == 0;
            SCOPED_TRACE("run " + std::to_string(run) + ", " + plan.name +
                         (had_earlier_file ? ", over an earlier file" : ", no earlier file"));
            if (had_earlier_file) write_file("runs/out.key", EARLIER_FILE);

            watch.clear();
            const pid_t child = start_program("runs", input);
            ASSERT_GT(child, 0);
            std::string temporary;
            double moment = 0.0;
            if (plan.kind == Kind::killed_anywhere) {
                moment = std::uniform_real_distribution<double>(0.0, moment_range)(random);
                std::this_thread::sleep_for(std::chrono::duration<double>(moment));
            } else if (plan.kind == Kind::killed_while_writing) {
                temporary = watch.next(child, IN_CREATE);
                moment = std::uniform_real_distribution<double>(0.0, writing_range)(random);
                std::this_thread::sleep_for(std::chrono::duration<double>(moment));
            }
            if (plan.kind != Kind::not_killed) {
                ::kill(child, SIGKILL);  // a child that has ended is a zombie until waited for: no other process is hit
            }
            ASSERT_EQ(::waitpid(child, &status, 0), child);

            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            const bool while_writing = killed && !temporary.empty() && fs::exists("runs/" + temporary);
            if (killed) {
                ++kills;
                if (plan.kind == Kind::killed_anywhere || while_writing) ++successes;
                if (plan.kind == Kind::killed_while_writing && !while_writing) writing_range = moment;
            } else {
                ++ended_by_itself;
                if (plan.kind == Kind::not_killed) ++successes;
                if (plan.kind == Kind::killed_anywhere) moment_range = moment;
                if (plan.kind == Kind::killed_while_writing) writing_range = moment;
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
                EXPECT_TRUE(hidden_files("runs").empty()) << "a run that ended by itself left a temporary";
            }

            // The keypoint file: the earlier state, or the complete new file.
            if (fs::exists("runs/out.key")) {
                const std::string got = read_file("runs/out.key");
                if (got != expected) {
                    EXPECT_TRUE(had_earlier_file && got == EARLIER_FILE)
                        << "the keypoint file is neither the earlier one nor complete (" << got.size() << " of "
                        << expected.size() << " bytes)";
                }
            } else {
                EXPECT_FALSE(had_earlier_file) << "the earlier keypoint file was removed";
                EXPECT_TRUE(killed) << "a run that ended by itself wrote no keypoint file";
            }
            if (!killed) {
                EXPECT_EQ(read_file("runs/out.key"), expected);
            }
            // Every diagnostic image there is whole, from this run or an earlier one.
            for (const fs::directory_entry& entry : fs::directory_iterator("runs")) {
                if (entry.path().extension() == ".pgm") {
                    EXPECT_TRUE(is_complete_pgm(read_file(entry.path().string())))
                        << entry.path() << " is cut short";
                }
            }

            // The next run starts clean: no temporaries, no keypoint file.
            for (const std::string& name : hidden_files("runs")) fs::remove("runs/" + name);
            fs::remove("runs/out.key");
        }
        EXPECT_EQ(successes, plan.wanted) << plan.name << ": too few in " << plan.wanted * TRIES_PER_RUN << " tries";
    }
    EXPECT_GE(kills, KILLS_MIN);
    std::printf("%d runs: %d kills, %d of them while the keypoint file was written; %d runs ended by themselves\n",
                run, kills, done[static_cast<int>(Kind::killed_while_writing)], ended_by_itself);
}

}  // namespace
}  // namespace quorvex
