#include "keypoints/describe.h"

#include <cmath>

#include "keypoints/local_frame.h"

namespace quorvex {
namespace {

// w*p + (1 - w)*q evaluated exactly and rounded once to single precision.
float blend(float w, float p, float q)
{
    const double wd = static_cast<double>(w);
    return static_cast<float>(wd * static_cast<double>(p) + (1.0 - wd) * static_cast<double>(q));
}

}  // namespace

void axis_weight(float a, float b, float c, std::int32_t& index, float& weight)
{
    if (static_cast<double>(a) < static_cast<double>(b) + 0.5) {
        index = static_cast<std::int32_t>(b);
        weight = 1.0f;
    } else if (static_cast<double>(a) >= static_cast<double>(c) - 0.5) {
        index = static_cast<std::int32_t>(static_cast<double>(c) - 2.0);
        weight = 0.0f;
    } else {
        const float u = a - 0.5f;
        index = static_cast<std::int32_t>(std::floor(u));
        weight = static_cast<float>(1.0 - (static_cast<double>(u) - index));
    }
}

float trilinear_sample(const Volume& volume, float x, float y, float z)
{
    std::int32_t ix = 0, iy = 0, iz = 0;
    float wx = 0.0f, wy = 0.0f, wz = 0.0f;
    axis_weight(x, 0.0f, static_cast<float>(volume.x), ix, wx);
    axis_weight(y, 0.0f, static_cast<float>(volume.y), iy, wy);
    axis_weight(z, 0.0f, static_cast<float>(volume.z), iz, wz);
    float q[2];
    for (int dz = 0; dz < 2; ++dz) {
        float p[2];
        for (int dy = 0; dy < 2; ++dy)
            p[dy] = blend(wx, volume_value_at(volume, ix, iy + dy, iz + dz),
                          volume_value_at(volume, ix + 1, iy + dy, iz + dz));
        q[dz] = blend(wy, p[0], p[1]);
    }
    return blend(wz, q[0], q[1]);
}

int sample_patch(const Feature& feature, Volume& patch, const Volume& level)
{
    const float s2 = 2.0f * feature.scale;
    if (!std::isfinite(feature.x) || !std::isfinite(feature.y) || !std::isfinite(feature.z)) return -1;
    const double reach = 2.0 + static_cast<double>(s2);
    if (!(reach > -2147483648.0 && reach < 2147483647.0)) return -1;
    const int radius = static_cast<int>(reach);
    const auto rf = static_cast<float>(radius);
    if (feature.x - rf < 0.0f || feature.y - rf < 0.0f || feature.z - rf < 0.0f) return -1;
    if (feature.x + rf >= static_cast<float>(level.x) || feature.y + rf >= static_cast<float>(level.y) ||
        feature.z + rf >= static_cast<float>(level.z))
        return -1;

    const float step = s2 / 5.0f;
    const auto X = static_cast<float>(level.x);
    const auto Y = static_cast<float>(level.y);
    const auto Z = static_cast<float>(level.z);
    for (int k = -5; k <= 5; ++k) {
        for (int j = -5; j <= 5; ++j) {
            for (int i = -5; i <= 5; ++i) {
                const float px = feature.x + step * static_cast<float>(i);
                const float py = feature.y + step * static_cast<float>(j);
                const float pz = feature.z + step * static_cast<float>(k);
                const bool inside = px >= 0.0f && px < X && py >= 0.0f && py < Y && pz >= 0.0f && pz < Z;
                *volume_voxel_at(patch, i + 5, j + 5, k + 5) = inside ? trilinear_sample(level, px, py, pz) : 0.0f;
            }
        }
    }
    return 0;
}

namespace {

void copy_patch(Feature& feature, const Volume& patch)
{
    for (int k = 0; k < 11; ++k)
        for (int j = 0; j < 11; ++j)
            for (int i = 0; i < 11; ++i) feature.patch[(k * 11 + j) * 11 + i] = volume_value_at(patch, i, j, k);
}

}  // namespace

int describe_feature(Feature& feature, Volume& patch, const Volume& level, const Volume& gx, const Volume& gy,
                     const Volume& gz)
{
    if (compute_local_frame(feature, gx, gy, gz) != 0) return -1;
    if (sample_patch(feature, patch, level) != 0) return -1;
    copy_patch(feature, patch);
    return 0;
}

int describe_feature_from_level(Feature& feature, Volume& patch, const Volume& level)
{
    if (compute_local_frame_from_level(feature, level) != 0) return -1;
    if (sample_patch(feature, patch, level) != 0) return -1;
    copy_patch(feature, patch);
    return 0;
}

}  // namespace quorvex
