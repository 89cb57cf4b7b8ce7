/*
 * Moves records between their full and patch-less stored forms, sizes an octave's image planes,
 * and turns what the streamed passes collected into the hand-on order and the diagnostic planes.
 * Because hand_on_triple sorts by peak key, the order in which planes or strips filled the deques
 * does not affect what is handed on.
 */
#include "scalespace/octave_results.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvex {

StoredRecord stored_record_of(const Feature& record, PeakKey key)
{
    StoredRecord s{key, record.x, record.y, record.z, record.scale, {}, {}, 0};
    std::memcpy(s.frame, record.frame, sizeof s.frame);
    std::memcpy(s.eigenvalues, record.eigenvalues, sizeof s.eigenvalues);
    return s;
}

// patch and flags are not written here; hand_on_triple zeroes the record once and sets both
// itself.
void stored_record_put(const StoredRecord& stored, Feature& record)
{
    record.x = stored.x;
    record.y = stored.y;
    record.z = stored.z;
    record.scale = stored.scale;
    std::memcpy(record.frame, stored.frame, sizeof record.frame);
    std::memcpy(record.eigenvalues, stored.eigenvalues, sizeof record.eigenvalues);
}

OctaveResults::OctaveResults(const Extent& e, bool images) : X(e.x), Y(e.y), Z(e.z)
{
    // Without images, middle and columns stay empty.
    if (!images) return;
    for (auto& m : middle) m.resize(static_cast<std::size_t>(X) * static_cast<std::size_t>(Y));
    for (auto& c : columns) c.resize(3 * static_cast<std::size_t>(Y) * static_cast<std::size_t>(Z));
}

void hand_on_triple(OctaveResults& results, int t, bool keep_patches, const RecordSink& accept,
                    const MessageSink& messages)
{
    TripleResults& r = results.triples[t];
    // The whole-volume passes fit and describe a triple's peaks in batches
    // of this many: the notes of a batch come before its records.
    constexpr std::size_t BATCH = 256;
    Feature record;
    // Zeroed once, so without keep_patches the patch stays zero, and the only bit of flags that
    // ever changes is the maximum bit.
    std::memset(&record, 0, sizeof record);
    for (int list = 0; list < PEAK_LISTS; ++list) {
        std::deque<PeakKey>& found = r.found[list];
        std::deque<StoredRecord>& stored = r.stored[list];
        std::deque<FitNote>& notes = r.notes[list];
        std::sort(found.begin(), found.end());
        std::sort(stored.begin(), stored.end(),
                  [](const StoredRecord& a, const StoredRecord& b) { return a.key < b.key; });
        // A peak's notes stay in the order its fits gave them.
        std::stable_sort(notes.begin(), notes.end(), [](const FitNote& a, const FitNote& b) { return a.key < b.key; });
        std::size_t next_note = 0, next_record = 0;
        for (std::size_t start = 0; start < found.size(); start += BATCH) {
            // A batch ends at the key of the next batch's first peak. With 600 peaks, for example,
            // the batches end at found[256], found[512] and the largest key, so each note or
            // record goes with its peak's batch.
            const PeakKey end =
                start + BATCH < found.size() ? found[start + BATCH] : std::numeric_limits<PeakKey>::max();
            for (; next_note < notes.size() && notes[next_note].key < end; ++next_note)
                report(messages, notes[next_note].text);
            for (; next_record < stored.size() && stored[next_record].key < end; ++next_record) {
                const StoredRecord& s = stored[next_record];
                stored_record_put(s, record);
                if (keep_patches)
                    std::copy_n(r.patches.begin() + static_cast<std::ptrdiff_t>(s.patch), PATCH_SIZE, record.patch);
                // List 1 holds the maxima.
                mark_kind(record, list == 1);
                accept(record);
            }
        }
    }
    // Releases the triple's deques, patches included.
    r = TripleResults{};
}

void gradient_plane_from_columns(const OctaveResults& results, int t, int axis, float* plane)
{
    const std::vector<float>& c = results.columns[t];
    const std::ptrdiff_t Y = results.Y, Z = results.Z;
    auto at = [&c, Y](std::ptrdiff_t z, std::ptrdiff_t y, int column) {
        // Per plane z and row y, columns X/2-1, X/2 and X/2+1 lie side by side, as
        // add_level_planes stores them.
        return c[static_cast<std::size_t>((z * Y + y) * 3 + column)];
    };
    for (std::ptrdiff_t z = 0; z < Z; ++z) {
        for (std::ptrdiff_t y = 0; y < Y; ++y) {
            float g = 0.0f;
            // Every face sample is 0, for axis 0 too, and the differences are not halved.
            if (y > 0 && z > 0 && y < Y - 1 && z < Z - 1) {
                if (axis == 0) g = at(z, y, 2) - at(z, y, 0);
                if (axis == 1) g = at(z, y + 1, 1) - at(z, y - 1, 1);
                if (axis == 2) g = at(z + 1, y, 1) - at(z - 1, y, 1);
            }
            plane[z * Y + y] = g;
        }
    }
}

void dog_plane_from_middle(const OctaveResults& results, int j, float* plane)
{
    const std::vector<float>& a = results.middle[j];
    const std::vector<float>& b = results.middle[j + 1];
    // a and b hold X*Y samples each, or none when images are not kept.
    for (std::size_t k = 0; k < a.size(); ++k) plane[k] = a[k] - b[k];
}

}  // namespace quorvex
