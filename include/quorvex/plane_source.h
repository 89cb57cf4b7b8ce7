#pragma once
// Volumes read plane by plane, for volumes larger than memory or held
// elsewhere (a file, a memory map, an array store): detect takes them a few
// planes at a time, and its memory grows with the plane, not the depth.

#include <cstdint>
#include <functional>
#include <memory>

#include "quorvex/export.h"
#include "quorvex/volume.h"

namespace quorvex {

// x*y float samples per plane, x fastest, then y; z planes.
class QUORVEX_API PlaneSource {
public:
    // Throws std::invalid_argument for a size below 1 or an axis above
    // 2^31 - 1.
    PlaneSource(std::int64_t x, std::int64_t y, std::int64_t z);
    virtual ~PlaneSource() = default;
    PlaneSource(const PlaneSource&) = delete;
    PlaneSource& operator=(const PlaneSource&) = delete;

    [[nodiscard]] std::int64_t x() const noexcept { return x_; }
    [[nodiscard]] std::int64_t y() const noexcept { return y_; }
    [[nodiscard]] std::int64_t z() const noexcept { return z_; }

    // Fills planes first .. first + count - 1 into out (count*x*y floats,
    // plane after plane). detect calls it on its calling thread with first
    // increasing, every plane once; when the source is rereadable() it
    // starts again from plane 0 for every strip when the planes are split
    // (see DetectOptions::memory_budget), and in a rare numerical case (a
    // keypoint whose fitted scale reaches farther than the planes kept).
    // Whatever it throws ends the run and reaches detect's caller
    // (LoadError for a file that fails part way).
    virtual void read(std::int64_t first, std::int64_t count, float* out) = 0;

    // Plane z where it already lies in memory, to be read in place instead
    // of copied; nullptr (the default) when it must be read.
    [[nodiscard]] virtual const float* plane_in_memory(std::int64_t z) const;

    // Whether the planes can be read again from plane 0 once read (the
    // default). detect reads a source once more only when it can; one that
    // cannot is read once, and its planes are kept in memory for the run
    // (the input's size) should they be needed again.
    [[nodiscard]] virtual bool rereadable() const;

    // Whether every plane is known to be readable before the first is read
    // (samples in memory, a file whose size was checked when it was opened),
    // so that no read can fail for want of data. false by default.
    [[nodiscard]] virtual bool known_whole() const;

private:
    std::int64_t x_, y_, z_;
};

// The fill function receives (first, count, out) as PlaneSource::read does.
using PlaneFill = std::function<void(std::int64_t first, std::int64_t count, float* out)>;

// A source whose planes a function of the caller's fills: an array store
// read slab by slab, a computed volume, a network stream.
[[nodiscard]] QUORVEX_API std::unique_ptr<PlaneSource> make_plane_source(std::int64_t x, std::int64_t y,
                                                                         std::int64_t z, PlaneFill fill);

// A source over samples in memory, read in place (the view must stay valid
// while the source is used). Throws std::invalid_argument for a view
// without samples or with an axis below 1.
[[nodiscard]] QUORVEX_API std::unique_ptr<PlaneSource> make_plane_source(const VolumeView& view);

}  // namespace quorvex
