#pragma once
// A team of threads for one run: a parallel loop whose items are shared out
// one at a time (each item is a large piece of work: planes, bands of rows,
// runs of samples), with the calling thread taking part. Threads that have
// nothing to do wait without holding a core: a moment of polling, then
// asleep, so that a busy machine's other processes keep their share and a
// thread that the system has put aside does not stall the others.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvex {

class ThreadTeam {
public:
    // body(item, thread): thread is 0 for the calling thread and 1 ..
    // size() - 1 for the team's own.
    using Body = std::function<void(std::int64_t item, int thread)>;

    // A team of threads in all (at least 1), the calling thread one of them.
    // Throws std::system_error when a thread cannot be started.
    explicit ThreadTeam(int threads);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    [[nodiscard]] int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs body(i, thread) for i = 0 .. n - 1 on the team; returns when every
    // item has run. Between its own items the calling thread calls poll
    // (when given), which may throw to stop the loop. The first exception
    // thrown by a body or by poll is thrown again, unchanged, once the items
    // begun meanwhile have ended; items not yet begun are skipped.
    //
    // lead (when given) is work of the calling thread's own, done while the
    // team takes the first items: the caller runs it before taking any, and
    // the loop stops when it throws, as when an item does.
    void run(std::int64_t n, const Body& body, const std::function<void()>& poll = {},
             const std::function<void()>& lead = {});

private:
    // One call of run: its items, and the team's threads working in it.
    struct Loop {
        const Body* body;
        std::int64_t n;
        std::atomic<std::int64_t> next{0};
        std::atomic<bool> stop{false};  // an item failed: begin no more
        std::exception_ptr error;       // the first failure (under the mutex)
        int users = 0;                  // team threads in it (under the mutex)
    };

    void serve(int thread);
    void work(Loop& loop, int thread);
    void fail(Loop& loop, std::exception_ptr error);
    void stop_workers();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the team waits here for a loop
    std::condition_variable left_;  // the caller waits here for the team to leave one
    std::atomic<std::uint64_t> generation_{0};
    bool quit_ = false;
    Loop* loop_ = nullptr;  // the loop under way, open to the team (under the mutex)
};

// Threads a run uses when the caller leaves it open (0): as OpenMP would
// use (OMP_NUM_THREADS, or every core).
[[nodiscard]] int default_threads();

// The threads a run asks for: `threads`, or default_threads() for 0 or less.
[[nodiscard]] int team_size(int threads);

}  // namespace quorvex
