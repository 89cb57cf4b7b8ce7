#pragma once
// Volumes for the tests: dense grids, library volumes with storage of their
// own, deterministic contents and bit-for-bit comparison, and the thread
// counts and instruction sets the accelerated passes are run with.

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/isa.h"
#include "volume/volume.h"

namespace quorvex_test {

struct Shape {
    int x, y, z;
};

// "XxYxZ", also usable as a test name.
inline std::string shape_name(const Shape& s)
{
    return std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z);
}

// A dense single-feature volume, x fastest, then y, then z.
struct Grid {
    int x = 0;
    int y = 0;
    int z = 0;
    std::vector<float> values;

    Grid() = default;
    Grid(int x_size, int y_size, int z_size, float fill = 0.0f)
        : x(x_size), y(y_size), z(z_size),
          values(static_cast<std::size_t>(x_size) * static_cast<std::size_t>(y_size) *
                     static_cast<std::size_t>(z_size),
                 fill)
    {
    }

    std::size_t index(int i, int j, int k) const
    {
        return (static_cast<std::size_t>(k) * static_cast<std::size_t>(y) + static_cast<std::size_t>(j)) *
                   static_cast<std::size_t>(x) +
               static_cast<std::size_t>(i);
    }
    float& at(int i, int j, int k) { return values[index(i, j, k)]; }
    float at(int i, int j, int k) const { return values[index(i, j, k)]; }
};

// Every element of a volume record (x*y*z*features floats), in order.
inline std::vector<float> volume_floats(const quorvex::Volume& volume)
{
    const auto n = static_cast<std::size_t>(quorvex::volume_element_count(volume));
    return std::vector<float>(volume.data, volume.data + n);
}

// An empty volume record of x*y*z voxels of `features` floats, t = 1, with
// no storage yet.
inline quorvex::Volume sized_volume(int x, int y, int z, int features = 1)
{
    quorvex::Volume volume = quorvex::volume_empty();
    volume.x = x;
    volume.y = y;
    volume.z = z;
    volume.t = 1;
    volume.features = features;
    return volume;
}

// A volume with storage of its own: the samples live in a VolumeBuffer and
// v is its view (a multi-feature volume views the buffer's count volumes as
// one block of interleaved features).
struct OwnedVolume {
    quorvex::VolumeBuffer buffer;
    quorvex::Volume v;

    OwnedVolume(int x, int y, int z, int features = 1) : buffer(x, y, z, features), v(quorvex::volume_view(buffer))
    {
        v.features = features;
    }
    explicit OwnedVolume(const Shape& s, int features = 1) : OwnedVolume(s.x, s.y, s.z, features) {}
    // Every element set to fill.
    OwnedVolume(int x, int y, int z, float fill) : OwnedVolume(x, y, z) { quorvex::volume_fill(v, fill); }
    // A copy of the grid's values.
    explicit OwnedVolume(const Grid& g) : OwnedVolume(g.x, g.y, g.z)
    {
        std::memcpy(v.data, g.values.data(), g.values.size() * sizeof(float));
    }

    std::size_t size() const { return static_cast<std::size_t>(quorvex::volume_element_count(v)); }
    void set_all(float value) { std::fill(v.data, v.data + size(), value); }

    // The values of a single-feature volume as a grid.
    Grid grid() const
    {
        Grid g(v.x, v.y, v.z);
        std::memcpy(g.values.data(), v.data, g.values.size() * sizeof(float));
        return g;
    }
};

// Calls volume_release on a record at scope exit, for the tests of the
// operations that allocate into a caller's record (volume_allocate and the
// loaders built on it).
class ReleasedAtExit {
public:
    explicit ReleasedAtExit(quorvex::Volume& volume) : volume_(volume) {}
    ~ReleasedAtExit() { quorvex::volume_release(volume_); }
    ReleasedAtExit(const ReleasedAtExit&) = delete;
    ReleasedAtExit& operator=(const ReleasedAtExit&) = delete;

private:
    quorvex::Volume& volume_;
};

// Deterministic samples in -1..1 in every element, the same for the same
// seed and size.
inline void fill_uniform(OwnedVolume& volume, std::uint32_t seed)
{
    std::uint32_t state = seed * 2654435761u + 1u;
    for (std::size_t i = 0; i < volume.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        volume.v.data[i] = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
}

// Index of the first of n elements that differs, or -1. Any NaN equals any
// NaN when nan_as_equal: which operand's payload a NaN sum carries depends
// on the operand order the compiler picks for a commutative addition, and no
// output of the program shows it (a NaN is never an extremum and maps to
// byte 0 in the images). Otherwise the bits must agree.
inline long first_difference(const float* a, const float* b, std::size_t n, bool nan_as_equal = true)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (nan_as_equal && std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0) return static_cast<long>(i);
    }
    return -1;
}

// Bit for bit, except that any NaN equals any NaN (see first_difference).
inline bool same_bits(const float* a, const float* b, std::size_t n) { return first_difference(a, b, n) == -1; }

// Index of the first element whose bits differ, or -1 when all agree (0 when
// the sizes differ). Bits, not values: the smoother promises the exact
// single-precision result.
inline long first_bit_difference(const Grid& a, const Grid& b)
{
    if (a.values.size() != b.values.size()) return 0;
    return first_difference(a.values.data(), b.values.data(), a.values.size(), false);
}

// Sets the thread count for a test and restores the previous one after it.
class ThreadCount {
public:
    ThreadCount() : previous_(omp_get_max_threads()) {}
    ~ThreadCount() { omp_set_num_threads(previous_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;
    void set(int threads) { omp_set_num_threads(threads); }

private:
    int previous_;
};

// The instruction sets this machine runs, scalar first.
inline std::vector<quorvex::Isa> supported_isas()
{
    std::vector<quorvex::Isa> isas;
    for (quorvex::Isa isa : {quorvex::Isa::baseline, quorvex::Isa::avx2, quorvex::Isa::avx512})
        if (quorvex::isa_supported(isa)) isas.push_back(isa);
    return isas;
}

}  // namespace quorvex_test
