#pragma once
// Library volumes for the tests, filled from and compared with Grids.

#include <cstring>
#include <stdexcept>

#include "scalespace/reference_smoothing.h"
#include "volume/volume.h"

namespace quorvex_test {

// A single-feature volume with storage of its own, released at scope exit.
class OwnedVolume {
public:
    OwnedVolume(int x, int y, int z) : volume_(quorvex::volume_empty())
    {
        volume_.x = x;
        volume_.y = y;
        volume_.z = z;
        volume_.t = 1;
        volume_.features = 1;
        if (!quorvex::volume_allocate(volume_)) throw std::runtime_error("volume_allocate failed");
    }
    explicit OwnedVolume(const Grid& g) : OwnedVolume(g.x, g.y, g.z)
    {
        std::memcpy(volume_.data, g.values.data(), g.values.size() * sizeof(float));
    }
    OwnedVolume(int x, int y, int z, float fill) : OwnedVolume(x, y, z) { quorvex::volume_fill(volume_, fill); }
    ~OwnedVolume() { quorvex::volume_release(volume_); }
    OwnedVolume(const OwnedVolume&) = delete;
    OwnedVolume& operator=(const OwnedVolume&) = delete;

    quorvex::Volume& get() { return volume_; }
    const quorvex::Volume& get() const { return volume_; }

    Grid grid() const
    {
        Grid g(volume_.x, volume_.y, volume_.z);
        std::memcpy(g.values.data(), volume_.data, g.values.size() * sizeof(float));
        return g;
    }

private:
    quorvex::Volume volume_;
};

// Index of the first element whose bits differ, or -1 when all agree. Bits,
// not values: the smoother promises the exact single-precision result.
inline long first_bit_difference(const Grid& a, const Grid& b)
{
    if (a.values.size() != b.values.size()) return 0;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (std::memcmp(&a.values[i], &b.values[i], sizeof(float)) != 0) return static_cast<long>(i);
    return -1;
}

}  // namespace quorvex_test
