#include "keypoints/describe.h"

#include <algorithm>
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

namespace {

// The samples of a stored volume, by voxel.
struct StoredLevel {
    const Volume& volume;
    int x, y, z;
    explicit StoredLevel(const Volume& v) : volume(v), x(v.x), y(v.y), z(v.z) {}
    float at(int i, int j, int k) const { return volume_value_at(volume, i, j, k); }
};

// The samples of a level given plane by plane.
struct PlanesLevel {
    const LevelPlanes& level;
    int x, y, z;
    explicit PlanesLevel(const LevelPlanes& l) : level(l), x(l.x), y(l.y), z(l.z) {}
    float at(int i, int j, int k) const { return level.at(i, j, k); }
};

// The blend of the eight samples around (ix, iy, iz): along x, then y, then z.
template <class Level>
float interpolate(const Level& level, std::int32_t ix, float wx, std::int32_t iy, float wy, std::int32_t iz, float wz)
{
    float q[2];
    for (int dz = 0; dz < 2; ++dz) {
        float p[2];
        for (int dy = 0; dy < 2; ++dy)
            p[dy] = blend(wx, level.at(ix, iy + dy, iz + dz), level.at(ix + 1, iy + dy, iz + dz));
        q[dz] = blend(wy, p[0], p[1]);
    }
    return blend(wz, q[0], q[1]);
}

// sample_patch on any level: 0 with the samples in out (x fastest, then y,
// then z; nothing written when out is null), or -1 with nothing written.
template <class Level>
int sample_patch_of(const Feature& feature, float* out, const Level& level)
{
    const float s2 = 2.0f * feature.scale;
    if (!std::isfinite(feature.x) || !std::isfinite(feature.y) || !std::isfinite(feature.z)) return -1;
    // Interpolation reads two samples on every axis. The octaves' levels
    // always have them; a thinner level has no patch.
    if (level.x < 2 || level.y < 2 || level.z < 2) return -1;
    const double reach = 2.0 + static_cast<double>(s2);
    if (!(reach > -2147483648.0 && reach < 2147483647.0)) return -1;
    const int radius = static_cast<int>(reach);
    const auto rf = static_cast<float>(radius);
    if (feature.x - rf < 0.0f || feature.y - rf < 0.0f || feature.z - rf < 0.0f) return -1;
    if (feature.x + rf >= static_cast<float>(level.x) || feature.y + rf >= static_cast<float>(level.y) ||
        feature.z + rf >= static_cast<float>(level.z))
        return -1;
    if (out == nullptr) return 0;

    // The grid spans 2*scale on either side of the keypoint, half of the
    // patch side on each. A grid coordinate on one axis depends on that
    // axis's offset alone, so its interpolation index and weight are found
    // once per offset, exactly as trilinear_sample finds them, and shared by
    // the PATCH_SIDE^2 samples that use it.
    constexpr int half = PATCH_SIDE / 2;
    const float step = s2 / static_cast<float>(half);
    struct AxisSample {
        bool inside;
        std::int32_t index;
        float weight;
    };
    AxisSample axes[3][PATCH_SIDE];
    const float centre[3] = {feature.x, feature.y, feature.z};
    const int sizes[3] = {level.x, level.y, level.z};
    for (int a = 0; a < 3; ++a) {
        const auto size = static_cast<float>(sizes[a]);
        for (int o = -half; o <= half; ++o) {
            const float p = centre[a] + step * static_cast<float>(o);
            AxisSample& sample = axes[a][o + half];
            sample.inside = p >= 0.0f && p < size;
            axis_weight(p, 0.0f, size, sample.index, sample.weight);
        }
    }
    for (int k = 0; k < PATCH_SIDE; ++k) {
        for (int j = 0; j < PATCH_SIDE; ++j) {
            for (int i = 0; i < PATCH_SIDE; ++i) {
                const AxisSample& sx = axes[0][i];
                const AxisSample& sy = axes[1][j];
                const AxisSample& sz = axes[2][k];
                float value = 0.0f;
                if (sx.inside && sy.inside && sz.inside)
                    value = interpolate(level, sx.index, sx.weight, sy.index, sy.weight, sz.index, sz.weight);
                out[(k * PATCH_SIDE + j) * PATCH_SIDE + i] = value;
            }
        }
    }
    return 0;
}

}  // namespace

float trilinear_sample(const Volume& volume, float x, float y, float z)
{
    std::int32_t ix = 0, iy = 0, iz = 0;
    float wx = 0.0f, wy = 0.0f, wz = 0.0f;
    axis_weight(x, 0.0f, static_cast<float>(volume.x), ix, wx);
    axis_weight(y, 0.0f, static_cast<float>(volume.y), iy, wy);
    axis_weight(z, 0.0f, static_cast<float>(volume.z), iz, wz);
    return interpolate(StoredLevel(volume), ix, wx, iy, wy, iz, wz);
}

int sample_patch(const Feature& feature, Volume& patch, const Volume& level)
{
    // The patch volume has the patch's layout: voxel (i, j, k) at
    // (k*PATCH_SIDE + j)*PATCH_SIDE + i.
    return sample_patch_of(feature, patch.data, StoredLevel(level));
}

namespace {

void copy_patch(Feature& feature, const Volume& patch)
{
    for (int k = 0; k < PATCH_SIDE; ++k)
        for (int j = 0; j < PATCH_SIDE; ++j)
            for (int i = 0; i < PATCH_SIDE; ++i)
                feature.patch[(k * PATCH_SIDE + j) * PATCH_SIDE + i] = volume_value_at(patch, i, j, k);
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

int describe_feature_in_planes(Feature& feature, const LevelPlanes& level, bool keep_patch)
{
    if (compute_local_frame_in_planes(feature, level) != 0) return -1;
    return sample_patch_of(feature, keep_patch ? feature.patch : nullptr, PlanesLevel(level));
}

double describe_reach(double scale)
{
    return std::max(scale + 0.5, 2.0 + 2.0 * scale) + 1.0;
}

}  // namespace quorvex
