#pragma once
// The registration's parallel loops: a range of items (planes, keypoints,
// samples) cut into consecutive pieces that the thread team shares out.

#include <cstdint>
#include <functional>

#include "base/parallel.h"

namespace quorvex {

// Units of work a piece holds at least (a unit is about one sample read
// or written), so that handing a piece out costs little beside doing it.
constexpr std::int64_t PIECE_WORK = std::int64_t{1} << 15;

// The pieces n items of `work` units each are cut into: as many as keep
// every piece at PIECE_WORK units or more, at least 1 and at most n (0 for
// no items).
[[nodiscard]] std::int64_t piece_count(std::int64_t n, std::int64_t work);

// Runs body(first, end) on `team` for each of c = min(pieces, n, 2^20)
// consecutive ranges that cover [0, n): piece q is [floor(n q / c),
// floor(n (q + 1) / c)). The ranges depend on n and pieces alone, so a
// caller that merges per-piece results in piece order gets the same bits
// on any number of threads. Exceptions as ThreadTeam::run.
void run_pieces(ThreadTeam& team, std::int64_t n, std::int64_t pieces,
                const std::function<void(std::int64_t first, std::int64_t end)>& body);

}  // namespace quorvex
