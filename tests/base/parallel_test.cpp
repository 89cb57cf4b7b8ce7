// The thread team: every item runs once whatever the team's size, the first
// failure comes out unchanged and stops the items not yet begun, the
// calling thread polls between its items, and a team serves loop after
// loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"

namespace quorvex {
namespace {

struct Distinct : std::runtime_error {
    explicit Distinct(int v) : std::runtime_error("item " + std::to_string(v)), value(v) {}
    int value;
};

TEST(ThreadTeam, RunsEveryItemOnceOnAThreadOfTheTeam)
{
    for (int threads : {1, 2, 4}) {
        ThreadTeam team(threads);
        EXPECT_EQ(team.size(), threads);
        for (std::int64_t n : {0, 1, 3, 1000}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(n) + " items");
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
            std::atomic<bool> bad_thread{false};
            team.run(n, [&](std::int64_t i, int thread) {
                runs[static_cast<std::size_t>(i)].fetch_add(1);
                if (thread < 0 || thread >= threads) bad_thread = true;
            });
            for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
            EXPECT_FALSE(bad_thread.load());
        }
    }
}

TEST(ThreadTeam, TheFirstFailureComesOutUnchangedAndLaterItemsAreSkipped)
{
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ThreadTeam team(threads);
        std::atomic<int> begun{0};
        try {
            team.run(100000, [&](std::int64_t i, int) {
                begun.fetch_add(1);
                if (i == 5) throw Distinct(5);
            });
            FAIL() << "the failure was not thrown";
        } catch (const Distinct& e) {
            EXPECT_EQ(e.value, 5);
            EXPECT_STREQ(e.what(), "item 5");
        }
        EXPECT_LT(begun.load(), 100000);
        // The team serves the next loop whole.
        std::atomic<std::int64_t> sum{0};
        team.run(100, [&](std::int64_t i, int) { sum.fetch_add(i); });
        EXPECT_EQ(sum.load(), 4950);
    }
}

// A loop of many slow items whose poll or lead throws ends with that
// exception long before its items are done.
void expect_a_throw_stops_the_loop(ThreadTeam& team, const std::function<void()>& poll,
                                   const std::function<void()>& lead)
{
    std::atomic<int> begun{0};
    EXPECT_THROW(team.run(
                     10000,
                     [&](std::int64_t, int) {
                         begun.fetch_add(1);
                         std::this_thread::sleep_for(std::chrono::microseconds(100));
                     },
                     poll, lead),
                 Distinct);
    EXPECT_LT(begun.load(), 100);
}

TEST(ThreadTeam, TheCallingThreadPollsBetweenItsItemsAndAThrowStopsTheLoop)
{
    ThreadTeam team(2);
    const std::thread::id caller = std::this_thread::get_id();
    int polls = 0;
    bool off_thread = false;
    team.run(50, [](std::int64_t, int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
             [&] {
                 ++polls;
                 off_thread = off_thread || std::this_thread::get_id() != caller;
             });
    EXPECT_GT(polls, 0);
    EXPECT_FALSE(off_thread);
    expect_a_throw_stops_the_loop(team, [] { throw Distinct(7); }, {});
}

// The caller's own work, done while the team takes the first items: on the
// calling thread, before the caller takes any item, with the team's threads
// working meanwhile; when it throws, the loop stops with its exception.
TEST(ThreadTeam, TheCallersLeadRunsWhileTheTeamTakesItems)
{
    for (int threads : {1, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ThreadTeam team(threads);
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> taken{0}, taken_by_caller{0};
        int taken_before_lead_ended = -1;
        bool lead_off_thread = false;
        team.run(
            40,
            [&](std::int64_t, int thread) {
                taken.fetch_add(1);
                if (thread == 0) taken_by_caller.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            },
            {},
            [&] {
                lead_off_thread = std::this_thread::get_id() != caller;
                EXPECT_EQ(taken_by_caller.load(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                taken_before_lead_ended = taken.load();
            });
        EXPECT_EQ(taken.load(), 40);
        EXPECT_FALSE(lead_off_thread);
        if (threads == 1)
            EXPECT_EQ(taken_before_lead_ended, 0);
        else
            EXPECT_GT(taken_before_lead_ended, 0);

        expect_a_throw_stops_the_loop(team, {}, [] { throw Distinct(9); });
        // No items: the lead still runs.
        bool led = false;
        team.run(0, [](std::int64_t, int) {}, {}, [&] { led = true; });
        EXPECT_TRUE(led);
    }
}

}  // namespace
}  // namespace quorvex
