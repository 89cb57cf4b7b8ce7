// Plane sources over memory and over a caller's function.

#include <cstring>
#include <stdexcept>
#include <utility>

#include "volume/plane_source.h"

namespace quorvex {

// Rejects any axis below 1 or above INT32_MAX, so every source built on it has at least one whole
// plane, and each axis converts to a signed 32-bit int without loss.
PlaneSource::PlaneSource(std::int64_t x, std::int64_t y, std::int64_t z) : x_(x), y_(y), z_(z)
{
    if (x < 1 || y < 1 || z < 1) throw std::invalid_argument("a volume needs at least one sample on every axis");
    constexpr std::int64_t axis_max = INT32_MAX;
    if (x > axis_max || y > axis_max || z > axis_max)
        throw std::invalid_argument("a volume axis is longer than 2^31 - 1 samples");
}

// By default no plane is held in memory and callers get nullptr, so they must read it; of the
// sources here, only ViewSource answers with a pointer.
const float* PlaneSource::plane_in_memory(std::int64_t) const
{
    return nullptr;
}

// Neither source in this file overrides this, so both may be read any number of times.
bool PlaneSource::rereadable() const
{
    return true;
}

bool PlaneSource::known_whole() const
{
    return false;
}

namespace {

// Each read hands first, count and out straight to the caller's function; an empty function is
// refused at construction, so read never calls one.
class FillSource final : public PlaneSource {
public:
    FillSource(std::int64_t x, std::int64_t y, std::int64_t z, PlaneFill fill)
        : PlaneSource(x, y, z), fill_(std::move(fill))
    {
        if (!fill_) throw std::invalid_argument("a plane source needs a fill function");
    }
    void read(std::int64_t first, std::int64_t count, float* out) override { fill_(first, count, out); }

private:
    PlaneFill fill_;
};

// Samples in memory, read in place; owned by the source when it was given
// their buffer.
class ViewSource final : public PlaneSource {
public:
    explicit ViewSource(const VolumeView& view, VolumeBuffer owned = {})
        : PlaneSource(view.x, view.y, view.z), view_(view), owned_(std::move(owned))
    {
        if (view.data == nullptr) throw std::invalid_argument("the volume view has no samples");
    }
    // Planes lie one after another, x*y floats each, so count planes from plane first are one
    // contiguous copy.
    void read(std::int64_t first, std::int64_t count, float* out) override
    {
        const std::size_t plane = static_cast<std::size_t>(x()) * static_cast<std::size_t>(y());
        std::memcpy(out, view_.data + static_cast<std::size_t>(first) * plane,
                    static_cast<std::size_t>(count) * plane * sizeof(float));
    }
    // Points into the view's own samples, so a caller can use plane z without copying it.
    const float* plane_in_memory(std::int64_t z) const override
    {
        return view_.data + static_cast<std::size_t>(z) * static_cast<std::size_t>(x()) * static_cast<std::size_t>(y());
    }
    bool known_whole() const override { return true; }

private:
    VolumeView view_;
    // Holds the samples alive for as long as the source when made by make_owning_plane_source; it
    // is empty for a plain view, whose samples the caller keeps alive.
    VolumeBuffer owned_;
};

}  // namespace

std::unique_ptr<PlaneSource> make_plane_source(std::int64_t x, std::int64_t y, std::int64_t z, PlaneFill fill)
{
    return std::make_unique<FillSource>(x, y, z, std::move(fill));
}

std::unique_ptr<PlaneSource> make_plane_source(const VolumeView& view)
{
    return std::make_unique<ViewSource>(view);
}

std::unique_ptr<PlaneSource> make_owning_plane_source(VolumeBuffer volume)
{
    // The view is taken before the buffer moves; moving it hands over the same storage pointer, so
    // view.data stays valid inside the source.
    const VolumeView view = volume.view();
    return std::make_unique<ViewSource>(view, std::move(volume));
}

}  // namespace quorvex
