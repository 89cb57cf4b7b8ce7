// The plane queue and pool: planes keep their numbers as the front is given
// back, and a plane given back is handed out again instead of a new one.

#include <gtest/gtest.h>

#include "scalespace/plane_window.h"

namespace quorvex {
namespace {

TEST(PlaneWindow, TheQueueKeepsPlaneNumbersAndThePoolReusesWhatComesBack)
{
    PlanePool pool(16);
    PlaneQueue queue;
    const float* planes[5];
    for (int z = 0; z < 5; ++z) {
        Plane p = pool.take();
        p[0] = static_cast<float>(z);
        planes[z] = p.get();
        queue.push(std::move(p));
    }
    EXPECT_EQ(pool.made(), 5);
    EXPECT_EQ(queue.first(), 0);
    EXPECT_EQ(queue.end(), 5);

    queue.drop_below(3, pool);
    EXPECT_EQ(queue.first(), 3);
    EXPECT_EQ(queue.size(), 2);
    EXPECT_EQ(queue.at(3), planes[3]);
    EXPECT_EQ(queue.at(4)[0], 4.0f);
    EXPECT_EQ(pool.free_planes(), 3u);

    // Three planes come back out of the pool before a new one is made.
    for (int k = 0; k < 3; ++k) queue.push(pool.take());
    EXPECT_EQ(pool.made(), 5);
    EXPECT_EQ(queue.end(), 8);
    queue.push(pool.take());
    EXPECT_EQ(pool.made(), 6);

    // Dropping below the front, or past the end, is harmless.
    queue.drop_below(1, pool);
    EXPECT_EQ(queue.first(), 3);
    queue.drop_below(100, pool);
    EXPECT_EQ(queue.size(), 0);
    EXPECT_EQ(queue.first(), 9);
}

}  // namespace
}  // namespace quorvex
