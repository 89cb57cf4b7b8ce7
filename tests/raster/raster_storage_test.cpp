// Raster storage: the empty record, grow-only reservation, definition and
// attachment to caller storage.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "raster/raster.h"

namespace quorvex {
namespace {

TEST(RasterInit, ClearsEveryField)
{
    // Most fields start non-zero so that clearing them shows; raster_init returns the same object
    // it was given.
    Raster raster{7, 8, 9, 32, nullptr, 0, 255, '6'};
    Raster& result = raster_init(raster);

    EXPECT_EQ(&result, &raster);
    EXPECT_EQ(raster.width, 0);
    EXPECT_EQ(raster.height, 0);
    EXPECT_EQ(raster.stride, 0);
    EXPECT_EQ(raster.bits, 0);
    EXPECT_EQ(raster.pixels, nullptr);
    EXPECT_EQ(raster.capacity, 0);
    EXPECT_EQ(raster.maxval, 0);
    EXPECT_EQ(raster.kind, 0);
}

TEST(RasterReserve, SmallerOrEqualRequestKeepsOwnedStorage)
{
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    ASSERT_EQ(raster_reserve(raster, 400), 1);
    ASSERT_EQ(raster.capacity, 400);
    unsigned char* const storage = raster.pixels;
    ASSERT_NE(storage, nullptr);
    // The storage is filled so that the later checks can show a kept buffer is neither reallocated
    // nor cleared.
    std::memset(storage, 0x5A, 400);

    // Reservation only grows: a request below the capacity (100), equal to it (400) or zero
    // succeeds with the same pointer and capacity.
    for (std::int64_t n : {std::int64_t{100}, std::int64_t{400}, std::int64_t{0}}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(raster_reserve(raster, n), 1);
        EXPECT_EQ(raster.capacity, 400);
        EXPECT_EQ(raster.pixels, storage);
    }
    // Kept storage is not cleared either.
    EXPECT_EQ(storage[0], 0x5A);
    EXPECT_EQ(storage[399], 0x5A);
}

TEST(RasterReserve, LargerRequestReplacesStorage)
{
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    ASSERT_EQ(raster_reserve(raster, 400), 1);

    // A larger request sets the capacity to exactly the bytes asked for, and the memset below
    // shows that all 1000 of them are writable.
    ASSERT_EQ(raster_reserve(raster, 1000), 1);
    EXPECT_EQ(raster.capacity, 1000);
    ASSERT_NE(raster.pixels, nullptr);
    std::memset(raster.pixels, 1, 1000);  // all of it must be usable
}

TEST(RasterReserve, ByteCountBeyondInt32IsRefused)
{
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    // The count is 64-bit, so 2147483648 reaches the function without wrapping and is refused with
    // 0.
    EXPECT_EQ(raster_reserve(raster, std::int64_t{INT32_MAX} + 1), 0);
}

TEST(RasterDefine, TakesRowsBeforeColumnsAndReservesRowsTimesStride)
{
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    // The arguments are rows, columns, stride and bits, and the reservation is rows times stride:
    // 3 * 8 = 24 bytes, whatever the width and depth.
    ASSERT_EQ(raster_define(raster, 3, 5, 8, 8), 1);

    EXPECT_EQ(raster.height, 3);
    EXPECT_EQ(raster.width, 5);
    EXPECT_EQ(raster.stride, 8);
    EXPECT_EQ(raster.bits, 8);
    EXPECT_EQ(raster.capacity, 24);

    // Defining again at a smaller size reuses the storage.
    unsigned char* const storage = raster.pixels;
    // The new definition needs only 2 * 8 = 16 bytes, which fit in the 24 already held, so the
    // pointer and capacity stay; the depth may change freely.
    ASSERT_EQ(raster_define(raster, 2, 2, 8, 32), 1);
    EXPECT_EQ(raster.height, 2);
    EXPECT_EQ(raster.width, 2);
    EXPECT_EQ(raster.stride, 8);
    EXPECT_EQ(raster.bits, 32);
    EXPECT_EQ(raster.capacity, 24);
    EXPECT_EQ(raster.pixels, storage);
}

TEST(RasterAttach, DropsOwnedStorageAndPointsAtCallerStorage)
{
    std::vector<float> first(6, 1.0f);
    std::vector<float> second(4, 2.0f);
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    ASSERT_EQ(raster_reserve(raster, 64), 1);

    // Attaching drops the 64 owned bytes and marks the caller's buffer by a capacity of 0.
    EXPECT_EQ(raster_attach(raster, 2, 3, 12, 32, first.data()), 1);
    EXPECT_EQ(raster.height, 2);
    EXPECT_EQ(raster.width, 3);
    EXPECT_EQ(raster.stride, 12);
    EXPECT_EQ(raster.bits, 32);
    EXPECT_EQ(raster.capacity, 0);
    EXPECT_EQ(raster.pixels, reinterpret_cast<unsigned char*>(first.data()));

    // Re-attaching only moves the pointer; the earlier buffer is left alone.
    EXPECT_EQ(raster_attach(raster, 1, 4, 16, 32, second.data()), 1);
    EXPECT_EQ(raster.height, 1);
    EXPECT_EQ(raster.width, 4);
    EXPECT_EQ(raster.stride, 16);
    EXPECT_EQ(raster.capacity, 0);
    EXPECT_EQ(raster.pixels, reinterpret_cast<unsigned char*>(second.data()));
    // Neither buffer is written by attaching.
    EXPECT_EQ(first, std::vector<float>(6, 1.0f));
    EXPECT_EQ(second, std::vector<float>(4, 2.0f));
}

TEST(RasterAttach, ReservingOnAnAttachedRasterGetsOwnStorage)
{
    std::vector<float> caller(4, 2.0f);
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    raster_attach(raster, 1, 4, 16, 32, caller.data());

    // Defining 2 rows of stride 16 needs 32 bytes; with a capacity of 0 the caller's buffer is
    // never reused, so new storage is reserved and writing all of it leaves the caller's vector
    // untouched.
    ASSERT_EQ(raster_define(raster, 2, 4, 16, 32), 1);
    EXPECT_EQ(raster.capacity, 32);
    EXPECT_NE(raster.pixels, reinterpret_cast<unsigned char*>(caller.data()));
    std::memset(raster.pixels, 0, 32);
    EXPECT_EQ(caller, std::vector<float>(4, 2.0f));
}

}  // namespace
}  // namespace quorvex
