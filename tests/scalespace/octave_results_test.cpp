// A triple's results handed on as the whole-volume passes hand them on,
// whatever order they were found in: by list (minima, then maxima), in
// batches of 256 peaks, the notes of a batch before its records, each in
// the order of the peaks' places; patches with their records.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scalespace/octave_results.h"

namespace quorvex {
namespace {

TEST(OctaveResults, HandedOnInBatchesInTheOrderOfThePeaksPlaces)
{
    OctaveResults results(Extent{8, 8, 8}, false);
    TripleResults& r = results.triples[1];
    // 300 minima found in reverse order, so that they make two batches
    // (keys 0 .. 255, then 256 .. 299); every tenth is accepted and every
    // hundredth has a note; one maximum.
    for (PeakKey key = 299; key >= 0; --key) {
        r.found[0].push_back(key);
        if (key % 100 == 0) r.notes[0].push_back(FitNote{key, "note " + std::to_string(key) + "\n"});
        if (key % 10 == 0) {
            Feature f{};
            f.x = static_cast<float>(key);
            StoredRecord s = stored_record_of(f, key);
            s.patch = r.patches.size();
            for (int i = 0; i < PATCH_SIZE; ++i) r.patches.push_back(static_cast<float>(key));
            r.stored[0].push_back(s);
        }
    }
    r.found[1].push_back(5);
    Feature top{};
    top.x = 5.0f;
    StoredRecord s = stored_record_of(top, 5);
    s.patch = r.patches.size();
    r.patches.insert(r.patches.end(), PATCH_SIZE, 5.0f);
    r.stored[1].push_back(s);

    std::vector<std::string> events;
    hand_on_triple(
        results, 1, true,
        [&events](const Feature& f) {
            const bool max = (f.flags & FEATURE_FLAG_MAXIMUM) != 0;
            ASSERT_EQ(f.patch[0], f.x);
            ASSERT_EQ(f.patch[PATCH_SIZE - 1], f.x);
            events.push_back(std::string(max ? "max " : "min ") + std::to_string(static_cast<int>(f.x)));
        },
        [&events](const std::string& text) { events.push_back(text); });

    std::vector<std::string> expected;
    expected.push_back("note 0\n");
    expected.push_back("note 100\n");
    expected.push_back("note 200\n");
    for (int key = 0; key < 256; key += 10) expected.push_back("min " + std::to_string(key));
    for (int key = 260; key < 300; key += 10) expected.push_back("min " + std::to_string(key));
    expected.push_back("max 5");
    EXPECT_EQ(events, expected);
    // The results are let go.
    EXPECT_TRUE(results.triples[1].found[0].empty());
    EXPECT_TRUE(results.triples[1].patches.empty());
}

}  // namespace
}  // namespace quorvex
