#pragma once
// The planes a streamed level holds: a queue of consecutive planes that
// grows at its end and gives planes back at its front, and a pool that hands
// given-back planes out again, so that a run allocates its planes once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace quorvex {

using Plane = std::unique_ptr<float[]>;

// Planes of one size; a plane taken is uninitialised.
class PlanePool {
public:
    explicit PlanePool(std::size_t floats) : floats_(floats) {}
    [[nodiscard]] std::size_t floats() const { return floats_; }
    Plane take()
    {
        if (free_.empty()) {
            Plane plane(new float[floats_]);
            ++made_;
            return plane;
        }
        Plane plane = std::move(free_.back());
        free_.pop_back();
        return plane;
    }
    std::vector<Plane> take(std::int64_t n)
    {
        std::vector<Plane> out;
        out.reserve(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) out.push_back(take());
        return out;
    }
    void give(Plane plane) { free_.push_back(std::move(plane)); }
    [[nodiscard]] std::size_t free_planes() const { return free_.size(); }
    // Planes made so far: the most the pool's owner has held at once.
    [[nodiscard]] std::int64_t made() const { return made_; }

private:
    std::size_t floats_;
    std::vector<Plane> free_;
    std::int64_t made_ = 0;
};

// Planes first .. end() - 1 of a level.
class PlaneQueue {
public:
    [[nodiscard]] std::int64_t first() const { return first_; }
    [[nodiscard]] std::int64_t end() const { return first_ + static_cast<std::int64_t>(planes_.size()); }
    [[nodiscard]] std::int64_t size() const { return static_cast<std::int64_t>(planes_.size()); }
    // Plane z, first() <= z < end().
    [[nodiscard]] const float* at(std::int64_t z) const { return planes_[static_cast<std::size_t>(z - first_)].get(); }
    // Plane end() from here on.
    void push(Plane plane) { planes_.push_back(std::move(plane)); }
    // Gives the planes below z back to pool.
    void drop_below(std::int64_t z, PlanePool& pool)
    {
        while (!planes_.empty() && first_ < z) {
            pool.give(std::move(planes_.front()));
            planes_.pop_front();
            ++first_;
        }
    }

private:
    std::deque<Plane> planes_;
    std::int64_t first_ = 0;
};

}  // namespace quorvex
