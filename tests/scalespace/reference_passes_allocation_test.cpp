// The reference passes allocate their working set once, at the input's size, and the
// later octaves only re-point views into it. To see that, this program puts
// itself in front of the C allocator: volumes come from aligned_alloc,
// rasters from malloc, and the peak arrays from operator new, which calls
// malloc. Sanitizers bring allocators of their own, so there the test skips.

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <gtest/gtest.h>

#include "keypoints/feature.h"
#include "scalespace/octave_loop.h"
#include "support/engine_run.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUORVEX_TEST_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEX_TEST_OWN_ALLOCATOR 1
#endif

#if defined(__GLIBC__) && !defined(QUORVEX_TEST_OWN_ALLOCATOR)
#define QUORVEX_TEST_COUNT_ALLOCATIONS 1
#endif

#if defined(QUORVEX_TEST_COUNT_ALLOCATIONS)

// glibc's own entry points, which the replacements below forward to, so
// blocks still go back through the ordinary free.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace {

// Process-wide by necessity: the allocator has no other way to report. Only
// requests of at least `large_bytes` made while `counting` is set are seen.
std::atomic<bool> counting{false};
std::atomic<std::size_t> large_bytes{0};
std::atomic<int> large_count{0};

void note(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed) && size >= large_bytes.load(std::memory_order_relaxed))
        large_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept
{
    note(size);
    return __libc_malloc(size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    note(size);
    return __libc_memalign(alignment, size);
}

#endif

namespace quorvex {
namespace {

#if defined(QUORVEX_TEST_COUNT_ALLOCATIONS)

// Large allocations made by one quiet run on a zero volume of n^3 voxels.
int large_allocations(int n, std::size_t threshold)
{
    quorvex_test::OwnedVolume input(n, n, n, 0.0f);
    FeatureList list;
    quorvex_test::ScratchDir dir;
    std::fflush(stdout);
    testing::internal::CaptureStdout();

    large_bytes = threshold;
    large_count = 0;
    counting = true;
    (void)quorvex_test::run_detect(input.v, list, 0, acceleration_reference());
    counting = false;

    (void)testing::internal::GetCapturedStdout();
    return large_count.load();
}

TEST(DetectFeaturesAllocation, LaterOctavesAllocateNothingOfTheirOwn)
{
    // 8 KiB lies above every temporary of the smoother (a kernel of at most
    // 23 taps and two line buffers of n + L floats) and of the keypoint pass
    // (its 11^3-float patch volume), and below every item of the working set
    // of both inputs (the smallest, a slice buffer of at least one 48 x 48
    // plane of floats, is 9216 bytes). Anything sized by an octave would be
    // counted once more for the larger input, whose octaves of 96, 48 and 24
    // voxels are all above that size, against 48 and 24 for the smaller.
    constexpr std::size_t threshold = 8192;

    {
        // The replacement is really in use.
        large_bytes = threshold;
        large_count = 0;
        counting = true;
        void* volatile block = std::malloc(threshold);  // volatile: the pair must not be optimised away
        counting = false;
        std::free(block);
        ASSERT_EQ(large_count.load(), 1);
    }

    const int five_octaves = large_allocations(48, threshold);  // 48, 24, 12, 6, 3
    const int six_octaves = large_allocations(96, threshold);   // 96, 48, 24, 12, 6, 3
    // At least the scratch volume and the blocks of Gaussian, DoG and
    // gradient levels.
    EXPECT_GE(five_octaves, 4);
    EXPECT_EQ(six_octaves, five_octaves);
}

#else

TEST(DetectFeaturesAllocation, LaterOctavesAllocateNothingOfTheirOwn)
{
    GTEST_SKIP() << "the allocator cannot be replaced in this build";
}

#endif

}  // namespace
}  // namespace quorvex
