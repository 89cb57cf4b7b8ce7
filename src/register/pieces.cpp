#include "register/pieces.h"

#include <algorithm>

namespace quorvex {

namespace {
constexpr std::int64_t MAX_PIECES = std::int64_t{1} << 20;
}  // namespace

std::int64_t piece_count(std::int64_t n, std::int64_t work)
{
    if (n <= 0) return 0;
    const std::int64_t per_item = std::max<std::int64_t>(work, 1);
    // Items a piece needs to reach PIECE_WORK, rounded up.
    const std::int64_t items = (PIECE_WORK + per_item - 1) / per_item;
    return std::max<std::int64_t>(1, n / items);
}

void run_pieces(ThreadTeam& team, std::int64_t n, std::int64_t pieces,
                const std::function<void(std::int64_t first, std::int64_t end)>& body)
{
    if (n <= 0 || pieces <= 0) return;
    // At most 2^20 pieces, so that r * q below stays far from overflowing.
    const std::int64_t count = std::min({pieces, n, MAX_PIECES});
    // floor(n q / count) without forming n q: with n = a count + r it is
    // a q + floor(r q / count).
    const std::int64_t a = n / count, r = n % count;
    const auto bound = [a, r, count](std::int64_t q) { return a * q + r * q / count; };
    team.run(count, [&](std::int64_t q, int) { body(bound(q), bound(q + 1)); });
}

}  // namespace quorvex
