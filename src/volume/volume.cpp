/*
 * Allocates, fills, copies and resamples float volumes in two forms: the Volume record, whose raw
 * blocks are released by volume_release, and VolumeBuffer, which owns one or more equal blocks
 * through a unique_ptr that calls std::free. Both get their storage from allocate_floats, which
 * hands out aligned blocks. Element counts come out zero whenever any dimension is non-positive,
 * so the per-element loops do nothing on an empty record. volume_take_storage moves a record's
 * samples into a VolumeBuffer, while the record keeps pointing at them.
 */
#include "volume/volume.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvex {
namespace {

// Zero when any axis is non-positive, as in volume_empty's record; multiplying in size_t keeps the
// product from wrapping around in int.
std::size_t spatial_count(const Volume& v)
{
    if (v.z <= 0 || v.y <= 0 || v.x <= 0) return 0;
    return static_cast<std::size_t>(v.z) * static_cast<std::size_t>(v.y) *
           static_cast<std::size_t>(v.x);
}

std::size_t element_count(const Volume& v)
{
    if (v.features <= 0) return 0;
    return spatial_count(v) * static_cast<std::size_t>(v.features);
}

struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
};
using FloatBlock = std::unique_ptr<float[], FreeDeleter>;

// Storage for n floats, aligned for vector loads; throws on exhaustion.
// Large blocks sit on 2 MB boundaries and ask for transparent huge pages:
// the first touch of a fresh working set then faults once per 2 MB instead
// of once per 4 kB, which on a large volume saves seconds.
FloatBlock allocate_floats(std::size_t n)
{
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    // For example, 1M floats is 4 MB, at least 2 MB, so the block is aligned to 2 MB; 1000 floats
    // get 64 bytes.
    const std::size_t alignment = n * sizeof(float) >= huge_page ? huge_page : 64;
    std::size_t bytes = n * sizeof(float);
    // aligned_alloc wants a size that is a multiple of the alignment: 1000 floats are 4000 bytes,
    // which round up to 4032.
    bytes = (bytes + alignment - 1) / alignment * alignment;
    // A request for zero floats still gets one alignment unit, so the caller always receives a
    // non-null block.
    if (bytes == 0) bytes = alignment;
    void* p = std::aligned_alloc(alignment, bytes);
    if (p == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    // The result is ignored, because the block works the same whether or not huge pages are
    // granted.
    if (alignment == huge_page) (void)madvise(p, bytes, MADV_HUGEPAGE);  // only a hint
#endif
    return FloatBlock(static_cast<float*>(p));
}

}  // namespace

Volume volume_empty()
{
    return Volume{0, 0, 0, 0, 0, nullptr, nullptr, nullptr};
}

std::int64_t volume_element_count(const Volume& volume)
{
    return static_cast<std::int64_t>(element_count(volume));
}

int volume_allocate(Volume& volume)
{
    return volume_allocate_within(volume, VOLUME_ELEMENTS_LIMIT);
}

std::int64_t volume_elements_within(const Volume& volume, std::int64_t element_limit)
{
    // The product is tested against the limit (at most 2^62, where byte
    // counts stop fitting) before each factor joins it, so it never leaves
    // 64 bits: n * size >= limit exactly when n > (limit - 1) / size.
    constexpr std::int64_t addressable = std::int64_t{1} << 62;
    // A non-positive limit, or one at or beyond 2^62, falls back to 2^62.
    const std::int64_t limit = element_limit > 0 && element_limit < addressable ? element_limit : addressable;
    std::int64_t n = 1;
    for (std::int32_t size : {volume.x, volume.y, volume.z, volume.t, volume.features}) {
        // For example, with limit 100 and x = y = 10, n is 10 after x; then 10 > 99 / 10 = 9, so
        // the call throws, since 100 would reach the limit. Each size must be positive, which
        // volume_allocate_within checks before calling.
        if (n > (limit - 1) / size) throw std::bad_alloc();
        n *= size;
    }
    return n;
}

int volume_allocate_within(Volume& volume, std::int64_t element_limit)
{
    // Any non-positive dimension returns 0, leaving the record's pointers as they were.
    if (volume.x <= 0 || volume.y <= 0 || volume.z <= 0 || volume.t <= 0 || volume.features <= 0)
        return 0;
    // The pointers are cleared before allocating, so a throw below leaves none dangling; storage
    // the record held before is not freed here.
    volume.data = nullptr;
    volume.per_feature_a = nullptr;
    volume.per_feature_b = nullptr;

    const std::int64_t n = volume_elements_within(volume, element_limit);

    // The three blocks stay owned by FloatBlock until all have succeeded, so if the second or
    // third allocation throws, the earlier ones are freed; only then are they released into the
    // record.
    FloatBlock data = allocate_floats(static_cast<std::size_t>(n));
    FloatBlock a = allocate_floats(static_cast<std::size_t>(volume.features));
    FloatBlock b = allocate_floats(static_cast<std::size_t>(volume.features));
    volume.data = data.release();
    volume.per_feature_a = a.release();
    volume.per_feature_b = b.release();
    return 1;
}

int volume_release(Volume& volume)
{
    // A record with no data counts as already released, and the call still returns 1.
    if (volume.data == nullptr) return 1;
    std::free(volume.per_feature_b);
    std::free(volume.per_feature_a);
    std::free(volume.data);
    volume.data = nullptr;
    volume.per_feature_a = nullptr;
    volume.per_feature_b = nullptr;
    return 1;
}

void volume_fill(Volume& volume, float value)
{
    const std::size_t n = element_count(volume);
    // Covers x*y*z*features elements; t is not counted.
    for (std::size_t i = 0; i < n; ++i) volume.data[i] = value;
}

int volume_same_size(const Volume& a, const Volume& b)
{
    // Compares features and the three axes only; t is ignored.
    return a.features == b.features && a.x == b.x && a.y == b.y && a.z == b.z ? 1 : 0;
}

int volume_copy(Volume& destination, const Volume& source)
{
    if (!volume_same_size(destination, source)) return 0;
    const std::size_t n = element_count(source);
    if (n > 0) std::memcpy(destination.data, source.data, n * sizeof(float));
    return 1;
}

int volume_scale_add(const Volume& a, const Volume& b, Volume& out, float factor)
{
    const std::size_t n = element_count(a);
    // Works element by element, so out may be a or b itself.
    if (n != element_count(b) || n != element_count(out)) return 0;
    for (std::size_t i = 0; i < n; ++i) out.data[i] = a.data[i] + factor * b.data[i];
    return 1;
}

int volume_gradient(const Volume& source, Volume& gx, Volume& gy, Volume& gz)
{
    // The three outputs are zeroed before the size check, so on a mismatch they come back zeroed
    // and the call returns 0. Indexing treats every volume as one channel.
    volume_fill(gx, 0.0f);
    volume_fill(gy, 0.0f);
    volume_fill(gz, 0.0f);
    const std::size_t n = element_count(source);
    if (n != element_count(gx) || n != element_count(gy) || n != element_count(gz)) return 0;

    const std::ptrdiff_t X = source.x;
    const std::ptrdiff_t Y = source.y;
    const std::ptrdiff_t Z = source.z;
    const std::ptrdiff_t plane = X * Y;
    const float* s = source.data;
    // The outer layer is skipped so that both neighbours exist; it keeps its zeros, and an axis of
    // 2 or fewer samples leaves everything zero. Differences are not halved: samples 1, 3, 6 along
    // x give gx = 6 - 1 = 5.
    for (std::ptrdiff_t z = 1; z < Z - 1; ++z) {
        for (std::ptrdiff_t y = 1; y < Y - 1; ++y) {
            for (std::ptrdiff_t x = 1; x < X - 1; ++x) {
                const std::ptrdiff_t i = (z * Y + y) * X + x;
                gx.data[i] = s[i + 1] - s[i - 1];
                gy.data[i] = s[i + X] - s[i - X];
                gz.data[i] = s[i + plane] - s[i - plane];
            }
        }
    }
    return 1;
}

int volume_subsample(const Volume& source, Volume& destination)
{
    if (source.features != destination.features) return 0;
    volume_fill(destination, 0.0f);
    const std::size_t f = destination.features > 0 ? static_cast<std::size_t>(destination.features) : 0;
    // Each destination voxel copies the source voxel at twice its coordinates, with no averaging:
    // a source x of 5 fills destination x 0..2 from source x 0, 2 and 4. Voxels past half the
    // source stay zero.
    for (std::int64_t k = 0; k < destination.z && 2 * k < source.z; ++k) {
        for (std::int64_t j = 0; j < destination.y && 2 * j < source.y; ++j) {
            for (std::int64_t l = 0; l < destination.x && 2 * l < source.x; ++l) {
                const float* from = volume_voxel_at(source, static_cast<int>(2 * l),
                                                    static_cast<int>(2 * j), static_cast<int>(2 * k));
                float* to = volume_voxel_at(destination, static_cast<int>(l), static_cast<int>(j),
                                            static_cast<int>(k));
                for (std::size_t c = 0; c < f; ++c) to[c] = from[c];
            }
        }
    }
    return 1;
}

void volume_keep_first_channel(Volume& volume)
{
    if (volume.features > 1 && volume.data != nullptr) {
        // Element i moves down from i*F; the target never overtakes the source.
        const std::size_t n = spatial_count(volume);
        const std::size_t f = static_cast<std::size_t>(volume.features);
        for (std::size_t i = 0; i < n; ++i) volume.data[i] = volume.data[i * f];
    }
    // features and t become 1 even when there is no data; the storage keeps its size.
    volume.features = 1;
    volume.t = 1;
}

void VolumeBuffer::Free::operator()(float* p) const noexcept
{
    std::free(p);
}

VolumeBuffer::VolumeBuffer(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t count)
{
    constexpr std::int64_t axis_max = INT32_MAX;
    if (x < 1 || y < 1 || z < 1 || count < 1) throw std::invalid_argument("volume sizes must be at least 1");
    if (x > axis_max || y > axis_max || z > axis_max)
        throw std::invalid_argument("a volume axis is longer than 2^31 - 1 samples");
    // Bytes must fit in 63 bits: tested factor by factor before the product.
    constexpr std::int64_t most = (std::int64_t{1} << 62) / static_cast<std::int64_t>(sizeof(float));
    std::int64_t n = 1;
    for (std::int64_t factor : {x, y, z, count}) {
        if (n > most / factor) throw std::invalid_argument("a volume buffer of that many samples cannot be addressed");
        n *= factor;
    }
    // The sizes are set only after allocation succeeds, so a throw leaves the members as they
    // were.
    storage_.reset(allocate_floats(static_cast<std::size_t>(n)).release());
    x_ = x;
    y_ = y;
    z_ = z;
    count_ = count;
}

VolumeBuffer::VolumeBuffer(VolumeBuffer&& other) noexcept
    : storage_(std::move(other.storage_)), x_(other.x_), y_(other.y_), z_(other.z_), count_(other.count_)
{
    // The source is left holding no storage and zero sizes, so its view and volume_size describe
    // nothing.
    other.x_ = other.y_ = other.z_ = other.count_ = 0;
}

VolumeBuffer& VolumeBuffer::operator=(VolumeBuffer&& other) noexcept
{
    if (this != &other) {
        storage_ = std::move(other.storage_);
        x_ = other.x_;
        y_ = other.y_;
        z_ = other.z_;
        count_ = other.count_;
        other.x_ = other.y_ = other.z_ = other.count_ = 0;
    }
    return *this;
}

std::size_t VolumeBuffer::volume_size() const noexcept
{
    return static_cast<std::size_t>(x_) * static_cast<std::size_t>(y_) * static_cast<std::size_t>(z_);
}

float* VolumeBuffer::data(std::int64_t i) const noexcept
{
    // Block i starts i whole volumes into the storage.
    return storage_.get() + static_cast<std::size_t>(i) * volume_size();
}

VolumeView VolumeBuffer::view(std::int64_t i) const noexcept
{
    return VolumeView{data(i), x_, y_, z_};
}

Volume volume_view(const VolumeBuffer& buffer, std::int64_t i)
{
    // The narrowing to int cannot lose anything, since the constructor holds each axis to
    // INT32_MAX.
    return volume_block_member(buffer, i, static_cast<int>(buffer.x()), static_cast<int>(buffer.y()),
                               static_cast<int>(buffer.z()));
}

Volume volume_block_member(const VolumeBuffer& buffer, std::int64_t i, int x, int y, int z)
{
    Volume v = volume_empty();
    v.x = x;
    v.y = y;
    v.z = z;
    v.t = 1;
    v.features = 1;
    // The offset uses the given x, y and z rather than the buffer's, so blocks of another size can
    // be laid out in the same storage.
    v.data = buffer.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(x) *
                                 static_cast<std::size_t>(y) * static_cast<std::size_t>(z);
    return v;
}

Volume volume_of(const VolumeView& view)
{
    Volume v = volume_empty();
    v.x = static_cast<std::int32_t>(view.x);
    v.y = static_cast<std::int32_t>(view.y);
    v.z = static_cast<std::int32_t>(view.z);
    v.t = 1;
    v.features = 1;
    v.data = const_cast<float*>(view.data);  // read only, as the comment on volume_of says
    return v;
}

namespace {

// The readers' storage handed over to a buffer.
class AdoptedBuffer : public VolumeBuffer {
public:
    // Reaches VolumeBuffer's constructor that adopts storage it did not allocate; the storage must
    // be freeable by std::free.
    AdoptedBuffer(float* storage, std::int64_t x, std::int64_t y, std::int64_t z) noexcept
        : VolumeBuffer(storage, x, y, z)
    {
    }
};

}  // namespace

VolumeBuffer::VolumeBuffer(float* storage, std::int64_t x, std::int64_t y, std::int64_t z) noexcept
    : storage_(storage), x_(x), y_(y), z_(z), count_(storage == nullptr ? 0 : 1)
{
}

VolumeBuffer volume_take_storage(Volume& volume)
{
    // A record with no data yields an empty buffer and is left untouched.
    if (volume.data == nullptr) return VolumeBuffer();
    // Only the per-feature blocks are freed. The data now belongs to the returned buffer while the
    // record still points at it, so the record must not be passed to volume_release afterwards.
    std::free(volume.per_feature_b);
    std::free(volume.per_feature_a);
    volume.per_feature_a = nullptr;
    volume.per_feature_b = nullptr;
    // The record stays a view of the storage.
    return AdoptedBuffer(volume.data, volume.x, volume.y, volume.z);
}

}  // namespace quorvex
