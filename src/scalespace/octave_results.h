#pragma once
// What the streamed passes find in one octave, kept until the octave is
// handed on: per triple of DoG levels the peaks listed, the accepted records
// and the notes of their fits, each known by its peak's place in the octave;
// and the planes the diagnostic images show. Handed on in the order and with
// the bytes of the whole-volume passes, whatever order the planes (or the
// strips of columns) were computed in.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/messages.h"
#include "keypoints/feature.h"
#include "scalespace/keypoint_pass.h"
#include "scalespace/octave_loop.h"

namespace quorvex {

constexpr int PEAK_LISTS = 2;  // minima, then maxima
constexpr int TRIPLES = DOG_TRIPLES;

// A peak's place in its octave, (z * Y + y) * X + x: the order the scan of
// the whole volume lists peaks in.
using PeakKey = std::int64_t;

// An accepted record without its patch.
struct StoredRecord {
    PeakKey key;
    float x, y, z, scale;
    float frame[9];
    float eigenvalues[3];
    std::size_t patch;  // where its samples begin in the triple's patches, when kept
};

[[nodiscard]] StoredRecord stored_record_of(const Feature& record, PeakKey key);
// Into record, but for its patch and kind.
void stored_record_put(const StoredRecord& stored, Feature& record);

struct FitNote {
    PeakKey key;
    std::string text;
};

// A triple's results until they are handed on. Deques grow without copying
// what they hold, so a run with many keypoints never needs room for them
// twice.
struct TripleResults {
    std::deque<PeakKey> found[PEAK_LISTS];  // every peak listed
    std::deque<StoredRecord> stored[PEAK_LISTS];
    std::deque<FitNote> notes[PEAK_LISTS];
    std::deque<float> patches;
};

struct OctaveResults {
    int X, Y, Z;
    bool complete = false;  // every result of the octave is in
    TripleResults triples[TRIPLES];
    // The middle x-y plane of every level, and columns x = X/2 - 1 .. X/2 + 1
    // of G[t + 1] for the gradients (only when images are kept).
    std::vector<float> middle[GAUSSIAN_LEVELS];
    std::vector<float> columns[TRIPLES];

    OctaveResults(const Extent& e, bool images);
};

// Hands on triple t's results in list order, in batches as the whole-volume
// passes hand them on: the fit notes of a batch of peaks, then its accepted
// records (with their patches when keep_patches). The triple's results are
// released afterwards.
void hand_on_triple(OctaveResults& results, int t, bool keep_patches, const RecordSink& accept,
                    const MessageSink& messages);

// The central differences of G[t + 1] at x = X/2 along axis 0, 1 or 2 into
// plane (Y*Z floats, y fastest), zero on the faces, from the columns kept.
void gradient_plane_from_columns(const OctaveResults& results, int t, int axis, float* plane);

// D[j] = G[j] - G[j + 1] of the middle planes into plane.
void dog_plane_from_middle(const OctaveResults& results, int j, float* plane);

}  // namespace quorvex
