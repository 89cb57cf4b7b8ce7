#include "base/parallel.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvex {
namespace {

void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits a while for done() to hold: polls for a twentieth of a millisecond,
// then yields the core to whatever else wants it for up to a fifth of a
// millisecond; false when it still does not hold, and the caller sleeps.
// Loops follow each other within that on a quiet machine (where a yield
// returns at once), so a waiting thread seldom needs waking; on a busy one
// the yields hand the core over, and a thread that sleeps takes no share.
template <class Done>
bool wait_briefly(const Done& done)
{
    using Clock = std::chrono::steady_clock;
    const auto polled = Clock::now() + std::chrono::microseconds(50);
    do {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            pause();
        }
    } while (Clock::now() < polled);
    const auto yielded = Clock::now() + std::chrono::microseconds(200);
    do {
        for (int i = 0; i < 8; ++i) {
            if (done()) return true;
            sched_yield();
        }
    } while (Clock::now() < yielded);
    return done();
}

}  // namespace

int default_threads()
{
    return std::max(1, omp_get_max_threads());
}

int team_size(int threads)
{
    return threads > 0 ? threads : default_threads();
}

ThreadTeam::ThreadTeam(int threads)
{
    const int count = std::max(1, threads);
    workers_.reserve(static_cast<std::size_t>(count - 1));
    try {
        for (int t = 1; t < count; ++t) workers_.emplace_back([this, t] { serve(t); });
    } catch (...) {
        stop_workers();
        throw;
    }
}

ThreadTeam::~ThreadTeam()
{
    stop_workers();
}

void ThreadTeam::stop_workers()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
}

void ThreadTeam::fail(Loop& loop, std::exception_ptr error)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!loop.error) loop.error = std::move(error);
    loop.stop.store(true);
}

void ThreadTeam::work(Loop& loop, int thread)
{
    while (!loop.stop.load(std::memory_order_relaxed)) {
        const std::int64_t i = loop.next.fetch_add(1);
        if (i >= loop.n) return;
        try {
            (*loop.body)(i, thread);
        } catch (...) {
            fail(loop, std::current_exception());
        }
    }
}

// A team thread: waits for a loop, takes items of it while there are any,
// leaves it, and waits for the next. A thread that comes late, when the
// caller has closed the loop, finds none and waits again.
void ThreadTeam::serve(int thread)
{
    std::uint64_t seen = 0;
    for (;;) {
        if (!wait_briefly([&] { return generation_.load() != seen; })) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load() != seen; });
        }
        Loop* loop = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            seen = generation_.load();
            if (quit_) return;
            loop = loop_;
            if (loop != nullptr) ++loop->users;
        }
        if (loop == nullptr) continue;
        work(*loop, thread);
        bool last = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            last = --loop->users == 0 && loop_ != loop;
        }
        if (last) left_.notify_one();
    }
}

void ThreadTeam::run(std::int64_t n, const Body& body, const std::function<void()>& poll,
                     const std::function<void()>& lead)
{
    if (n <= 0 || workers_.empty() || (n == 1 && !lead)) {
        if (lead) lead();
        for (std::int64_t i = 0; i < n; ++i) {
            body(i, 0);
            if (poll && i + 1 < n) poll();
        }
        return;
    }
    Loop loop;
    loop.body = &body;
    loop.n = n;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        loop_ = &loop;
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    if (lead) {
        try {
            lead();
        } catch (...) {
            fail(loop, std::current_exception());
        }
    }
    while (!loop.stop.load(std::memory_order_relaxed)) {
        const std::int64_t i = loop.next.fetch_add(1);
        if (i >= n) break;
        try {
            body(i, 0);
            if (poll) poll();
        } catch (...) {
            fail(loop, std::current_exception());
        }
    }
    // Closed to threads that have not come yet; those in it finish the
    // items they hold. A thread of the team that the system has put aside
    // before it came is not waited for.
    auto empty = [&] {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (loop_ == &loop) loop_ = nullptr;
        return loop.users == 0;
    };
    if (!wait_briefly(empty)) {
        std::unique_lock<std::mutex> lock(mutex_);
        left_.wait(lock, [&] { return loop.users == 0; });
    }
    if (loop.error) std::rethrow_exception(loop.error);
}

}  // namespace quorvex
