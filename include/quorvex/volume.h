#pragma once
// Volumes as the library takes and gives them: a read-only view of samples
// the caller holds, and a buffer that owns its samples.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorvex/export.h"

namespace quorvex {

// x*y*z float samples of one channel, x fastest, then y, then z, without
// gaps: sample (i, j, k) is data[(k*y + j)*x + i]. The view owns nothing and
// the library never writes through it.
struct VolumeView {
    const float* data = nullptr;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
};

// Owns `count` volumes of x*y*z float samples in one block, laid out one
// after the other as VolumeView describes them, aligned for vector loads.
// The samples are not cleared. Move-only; a moved-from buffer is empty.
class QUORVEX_API VolumeBuffer {
public:
    VolumeBuffer() noexcept = default;

    // Throws std::invalid_argument when a size or the count is below 1, an
    // axis exceeds 2^31 - 1 or the byte count overflows, and std::bad_alloc
    // when the storage cannot be had.
    VolumeBuffer(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t count = 1);

    VolumeBuffer(VolumeBuffer&& other) noexcept;
    VolumeBuffer& operator=(VolumeBuffer&& other) noexcept;
    VolumeBuffer(const VolumeBuffer&) = delete;
    VolumeBuffer& operator=(const VolumeBuffer&) = delete;
    ~VolumeBuffer() = default;

    [[nodiscard]] std::int64_t x() const noexcept { return x_; }
    [[nodiscard]] std::int64_t y() const noexcept { return y_; }
    [[nodiscard]] std::int64_t z() const noexcept { return z_; }
    [[nodiscard]] std::int64_t count() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return storage_ == nullptr; }

    // Samples per volume, x*y*z.
    [[nodiscard]] std::size_t volume_size() const noexcept;

    // The first sample of volume i, 0 <= i < count.
    [[nodiscard]] float* data(std::int64_t i = 0) const noexcept;

    // Volume i as a view.
    [[nodiscard]] VolumeView view(std::int64_t i = 0) const noexcept;

protected:
    // Takes over storage made by std::malloc (or std::aligned_alloc) for one
    // volume of x*y*z samples; the library's readers hand over what they
    // read this way.
    VolumeBuffer(float* storage, std::int64_t x, std::int64_t y, std::int64_t z) noexcept;

private:
    struct Free {
        void operator()(float* p) const noexcept;
    };

    std::unique_ptr<float[], Free> storage_;
    std::int64_t x_ = 0;
    std::int64_t y_ = 0;
    std::int64_t z_ = 0;
    std::int64_t count_ = 0;
};

}  // namespace quorvex
