// Exact nearest neighbours by blocked brute force: descriptors are of unit
// length, so the nearest is the one of largest dot product, and a block of
// fixed descriptors against all moving ones is one matrix product.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "quorvex/register.h"
#include "register/describe.h"
#include "register/pieces.h"

namespace quorvex {

namespace {

// Fixed descriptors per block: one matrix product each, shared among threads.
constexpr std::int64_t BLOCK = 128;

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct Nearest {
    float best = -std::numeric_limits<float>::infinity();    // largest dot product
    float second = -std::numeric_limits<float>::infinity();  // the next, of another keypoint
    int index = -1;                                          // the row of the best
};

// Squared distance of unit vectors from their dot product.
float distance_of(float dot) { return std::sqrt(std::max(0.0f, 2.0f - 2.0f * dot)); }

}  // namespace

std::vector<Match> match_on_team(const DescriptorSet& fixed, const DescriptorSet& moving, const MatchOptions& options,
                                 ThreadTeam& team)
{
    const auto nf = static_cast<std::int64_t>(fixed.keypoints.size());
    const auto nm = static_cast<std::int64_t>(moving.keypoints.size());
    std::vector<Match> result;
    if (nf == 0 || nm == 0) return result;
    const Eigen::Map<const RowMatrix> a(fixed.descriptors.data(), nf, DESCRIPTOR_SIZE);
    const Eigen::Map<const RowMatrix> b(moving.descriptors.data(), nm, DESCRIPTOR_SIZE);
    const double scale_ratio = std::max(options.scale_ratio, 1.0);
    const auto compatible = [&](std::int64_t i, std::int64_t j) {
        const WorldKeypoint& f = fixed.keypoints[static_cast<std::size_t>(i)];
        const WorldKeypoint& m = moving.keypoints[static_cast<std::size_t>(j)];
        return f.maximum == m.maximum && m.scale <= f.scale * scale_ratio && f.scale <= m.scale * scale_ratio;
    };

    const std::int64_t blocks = (nf + BLOCK - 1) / BLOCK;
    std::vector<Nearest> rows(static_cast<std::size_t>(nf));
    // Per block, the best fixed row for every moving column; merged in block
    // order below, so the result does not depend on the threads.
    std::vector<float> column_best(static_cast<std::size_t>(blocks * nm), -std::numeric_limits<float>::infinity());
    std::vector<int> column_index(static_cast<std::size_t>(blocks * nm), -1);
    // Each block is a matrix product of BLOCK x nm dot products: a piece of
    // its own.
    team.run(blocks, [&](std::int64_t blk, int) {
        const std::int64_t first = blk * BLOCK;
        const std::int64_t count = std::min(BLOCK, nf - first);
        const RowMatrix dots = a.middleRows(first, count) * b.transpose();
        float* cb = column_best.data() + blk * nm;
        int* ci = column_index.data() + blk * nm;
        for (std::int64_t r = 0; r < count; ++r) {
            Nearest& n = rows[static_cast<std::size_t>(first + r)];
            for (std::int64_t j = 0; j < nm; ++j) {
                if (!compatible(first + r, j)) continue;
                const float d = dots(r, j);
                // Rows of one keypoint (its frames) are one candidate: the
                // second nearest is another keypoint's.
                const bool same = n.index >= 0 && moving.keypoints[static_cast<std::size_t>(j)].index ==
                                                       moving.keypoints[static_cast<std::size_t>(n.index)].index;
                if (d > n.best) {
                    if (!same) n.second = n.best;
                    n.best = d;
                    n.index = static_cast<int>(j);
                } else if (d > n.second && !same) {
                    n.second = d;
                }
                if (d > cb[j]) {
                    cb[j] = d;
                    ci[j] = static_cast<int>(first + r);
                }
            }
        }
    });
    std::vector<int> reverse(static_cast<std::size_t>(nm), -1);
    std::vector<float> reverse_best(static_cast<std::size_t>(nm), -std::numeric_limits<float>::infinity());
    for (std::int64_t blk = 0; blk < blocks; ++blk)
        for (std::int64_t j = 0; j < nm; ++j) {
            const auto o = static_cast<std::size_t>(blk * nm + j);
            if (column_best[o] > reverse_best[static_cast<std::size_t>(j)]) {
                reverse_best[static_cast<std::size_t>(j)] = column_best[o];
                reverse[static_cast<std::size_t>(j)] = column_index[o];
            }
        }
    const auto keypoint_of = [](const DescriptorSet& set, std::int64_t row) {
        return set.keypoints[static_cast<std::size_t>(row)].index;
    };
    std::vector<Match> candidates;
    for (std::int64_t i = 0; i < nf; ++i) {
        const Nearest& n = rows[static_cast<std::size_t>(i)];
        if (n.index < 0) continue;
        const float d1 = distance_of(n.best);
        // A lone candidate has no second to compare with: it passes.
        const float d2 = std::isfinite(n.second) ? distance_of(n.second) : std::numeric_limits<float>::infinity();
        if (!(static_cast<double>(d1) < options.ratio * static_cast<double>(d2))) continue;
        // Mutual between keypoints: the moving row's nearest is a frame of
        // the same fixed keypoint.
        const int back = reverse[static_cast<std::size_t>(n.index)];
        if (options.mutual && (back < 0 || keypoint_of(fixed, back) != keypoint_of(fixed, i))) continue;
        candidates.push_back(Match{static_cast<int>(i), n.index, d1});
    }
    // One match per fixed keypoint and, for mutual matches, per moving
    // keypoint too: the closest, the earlier row among equals; then in the
    // order of the fixed rows.
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return candidates[x].distance < candidates[y].distance; });
    std::set<int> fixed_taken, moving_taken;
    std::vector<char> kept(candidates.size(), 0);
    for (const std::size_t c : order) {
        const int f = keypoint_of(fixed, candidates[c].fixed), m = keypoint_of(moving, candidates[c].moving);
        if (fixed_taken.count(f) != 0 || (options.mutual && moving_taken.count(m) != 0)) continue;
        fixed_taken.insert(f);
        moving_taken.insert(m);
        kept[c] = 1;
    }
    for (std::size_t c = 0; c < candidates.size(); ++c)
        if (kept[c]) result.push_back(candidates[c]);
    return result;
}

}  // namespace quorvex

namespace quorvex {

std::vector<Match> match(const DescriptorSet& fixed, const DescriptorSet& moving, const MatchOptions& options)
{
    ThreadTeam team(team_size(options.threads));
    return match_on_team(fixed, moving, options, team);
}

}  // namespace quorvex
