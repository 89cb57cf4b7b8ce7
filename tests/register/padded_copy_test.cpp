#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/parallel.h"
#include "register/pyramid.h"

namespace {

// The copy sample by sample, as its declaration states it: trilinear at
// box.first + (a - padding) / factor along each axis longer than 1 (the
// sample itself for factor 1, which a non-finite neighbour must not spoil),
// `low` outside the volume and for values that are not finite.
std::vector<float> reference_copy(const quorvex::VolumeView& v, double factor, std::int64_t padding, float low,
                                  const quorvex::VoxelBox& box)
{
    const std::int64_t size[3] = {v.x, v.y, v.z};
    std::int64_t grown[3];
    for (int c = 0; c < 3; ++c) {
        const double upsampled = std::floor(static_cast<double>(box.end[c] - box.first[c] - 1) * factor);
        grown[c] = size[c] == 1 ? 1 : static_cast<std::int64_t>(upsampled) + 1 + 2 * padding;
    }
    std::vector<float> out;
    for (std::int64_t k = 0; k < grown[2]; ++k)
        for (std::int64_t j = 0; j < grown[1]; ++j)
            for (std::int64_t i = 0; i < grown[0]; ++i) {
                const std::int64_t at[3] = {i, j, k};
                double p[3];
                bool inside = true;
                for (int c = 0; c < 3; ++c) {
                    p[c] = size[c] == 1
                               ? 0.0
                               : static_cast<double>(box.first[c]) + static_cast<double>(at[c] - padding) / factor;
                    if (p[c] < 0 || p[c] > static_cast<double>(size[c] - 1)) inside = false;
                }
                float value = low;
                if (inside) {
                    value = factor == 1.0 ? v.data[(static_cast<std::int64_t>(p[2]) * v.y + static_cast<std::int64_t>(p[1])) * v.x +
                                                 static_cast<std::int64_t>(p[0])]
                                        : quorvex::trilinear(v.data, v.x, v.y, v.z, p);
                    if (!std::isfinite(value)) value = low;
                }
                out.push_back(value);
            }
    return out;
}

TEST(PaddedCopy, HoldsTheTrilinearValuesBitForBit)
{
    struct Case {
        std::int64_t x, y, z;
        double factor;
        // A box of the volume (first, end per axis); all zero: the whole.
        std::int64_t first[3], end[3];
    };
    const Case cases[] = {
        {5, 4, 3, 2, {}, {}},
        {5, 4, 3, 1, {}, {}},
        {1, 6, 4, 2, {}, {}},
        {7, 1, 1, 2, {}, {}},
        {2, 2, 2, 2, {}, {}},
        {9, 8, 7, 2, {}, {}},
        // Boxes inside the volume: the padding holds the volume's own
        // samples where they exist, `low` beyond.
        {9, 8, 7, 2, {2, 3, 1}, {7, 5, 6}},
        {9, 8, 7, 1, {2, 3, 1}, {7, 5, 6}},
        {9, 8, 7, 2, {0, 0, 4}, {9, 8, 7}},
        {6, 1, 5, 2, {1, 0, 2}, {3, 1, 3}},
        // Factors between 1 and 2: samples between the voxels, the last
        // one of an axis short of its end when the length does not divide.
        {9, 8, 7, 1.5, {}, {}},
        {9, 8, 7, 1.75, {2, 3, 1}, {7, 5, 6}},
        {5, 1, 6, 1.3, {}, {}},
    };
    for (const int threads : {1, 2}) {
        quorvex::ThreadTeam team(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y) + " x " + std::to_string(c.z) + ", factor " +
                         std::to_string(c.factor) + ", box from " + std::to_string(c.first[0]) + " " +
                         std::to_string(c.first[1]) + " " + std::to_string(c.first[2]) + ", threads " +
                         std::to_string(threads));
            quorvex::VolumeBuffer v(c.x, c.y, c.z);
            const bool whole = c.end[0] == 0;
            quorvex::VoxelBox box = quorvex::whole_box(v.view());
            if (!whole)
                for (int a = 0; a < 3; ++a) {
                    box.first[a] = c.first[a];
                    box.end[a] = c.end[a];
                }
            const std::size_t n = v.volume_size();
            // Values whose halves and quarters do not add exactly in float,
            // and one sample that is not a number, one infinite.
            for (std::size_t i = 0; i < n; ++i) v.data()[i] = 1.0f / static_cast<float>(3 + 7 * i % 11) + 1000.0f * static_cast<float>(i % 3);
            if (n > 4) {
                v.data()[n / 2] = std::numeric_limits<float>::quiet_NaN();
                v.data()[n - 2] = std::numeric_limits<float>::infinity();
            }
            const float low = -2.5f;
            const quorvex::VolumeBuffer copy =
                quorvex::padded_copy(v.view(), c.factor, 3, low, team, whole ? nullptr : &box);
            const std::vector<float> expected = reference_copy(v.view(), c.factor, 3, low, box);
            ASSERT_EQ(copy.volume_size(), expected.size());
            EXPECT_EQ(std::memcmp(copy.data(), expected.data(), expected.size() * sizeof(float)), 0);
            // A corner of the padding (or the volume's first sample when 1 wide).
            if (whole) {
                EXPECT_EQ(copy.data()[0], low);
            }
        }
    }
}

}  // namespace
