#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "register/pieces.h"

namespace {

TEST(Pieces, EachHoldsAtLeastTheWorkOfAPieceAndThereAreNoMoreThanItems)
{
    struct Case {
        std::int64_t n, work, pieces;
    };
    const Case cases[] = {
        {0, 100, 0},                                  // no items, no pieces
        {1, 1, 1},                                    // less than a piece's work: one piece
        {10, 1, 1},
        {100, quorvex::PIECE_WORK, 100},              // an item is a piece's work
        {100, 3 * quorvex::PIECE_WORK, 100},          // never more pieces than items
        {100, quorvex::PIECE_WORK / 2, 50},           // two items a piece
        {101, quorvex::PIECE_WORK / 2, 50},           // rounding down keeps each piece full
        {7, quorvex::PIECE_WORK / 3 + 1, 2},          // 3 items a piece reach it, 2 do not
        {1000, 0, 1000 / quorvex::PIECE_WORK > 0 ? 1000 / quorvex::PIECE_WORK : 1},  // no work counts as 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvex::piece_count(c.n, c.work), c.pieces) << c.n << " items of " << c.work;
}

// Every item is covered once, by consecutive ranges in piece order, on any
// team; a piece's exception comes out of run_pieces.
TEST(Pieces, RangesCoverEveryItemOnceWhateverTheTeam)
{
    struct Case {
        std::int64_t n, pieces;
    };
    const Case cases[] = {{1, 1}, {10, 3}, {10, 10}, {10, 40}, {1000, 7}, {64, 64}, {5, 0}};
    for (const int threads : {1, 2, 3}) {
        quorvex::ThreadTeam team(threads);
        for (const Case& c : cases) {
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.n));
            std::vector<std::int64_t> firsts;
            std::atomic<int> calls{0};
            quorvex::run_pieces(team, c.n, c.pieces, [&](std::int64_t first, std::int64_t end) {
                ASSERT_LT(first, end);
                for (std::int64_t i = first; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
                ++calls;
            });
            const std::int64_t expected_calls = c.pieces <= 0 ? 0 : std::min(c.pieces, c.n);
            EXPECT_EQ(calls.load(), expected_calls) << c.n << " in " << c.pieces;
            for (std::int64_t i = 0; i < c.n; ++i)
                EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), c.pieces <= 0 ? 0 : 1)
                    << "item " << i << " of " << c.n << " in " << c.pieces;
        }
        EXPECT_THROW(quorvex::run_pieces(team, 100, 10,
                                         [](std::int64_t first, std::int64_t) {
                                             if (first >= 50) throw std::out_of_range("piece");
                                         }),
                     std::out_of_range);
    }
}

// Piece q is [floor(n q / c), floor(n (q + 1) / c)): the bounds are the
// items' own, not the team's.
TEST(Pieces, BoundsAreTheFloorsOfEvenShares)
{
    quorvex::ThreadTeam team(2);
    const std::int64_t n = 10, pieces = 4;
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    quorvex::run_pieces(team, n, pieces, [&](std::int64_t f, std::int64_t e) {
        const std::lock_guard<std::mutex> lock(mutex);
        ranges.emplace_back(f, e);
    });
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::int64_t> first, end;
    for (const auto& r : ranges) {
        first.push_back(r.first);
        end.push_back(r.second);
    }
    EXPECT_EQ(first, (std::vector<std::int64_t>{0, 2, 5, 7}));
    EXPECT_EQ(end, (std::vector<std::int64_t>{2, 5, 7, 10}));
}

}  // namespace
