#pragma once
// The input readers, in the one order every input is tried: a volume
// description with its raw data, a PNM image, a NIfTI image (when built in).
// The whole load (load_input, load_volume) and the plane-by-plane open
// (open_volume) both walk this table, so the order is written once.

#include <cstddef>
#include <cstdint>
#include <string>

#include "input/load_input.h"
#include "quorvex/load.h"
#include "raster/raster.h"
#include "volume/volume.h"

namespace quorvex {

// What one reader's whole load made of a path.
enum class ReadOutcome {
    loaded,  // the volume and the raster hold the input
    failed,  // the input is this reader's and cannot be loaded: no later reader is tried
    passed,  // not loaded; the next reader is tried
};

struct ReadResult {
    ReadOutcome outcome;
    // failed: why. passed: why the input, when it looked like this reader's,
    // could not be loaded (empty otherwise); the first such reason in table
    // order is the load's when no reader loads the path.
    std::string reason;
};

// What one reader's open made of a path.
enum class OpenOutcome {
    streamed,  // opened.source reads the planes from the file
    whole,     // the input is this reader's, but only the whole load gives its outcome
    passed,    // not this reader's; the next reader is tried
};

struct InputReader {
    const char* name;
    // Loads path into volume (which holds no storage) and raster, refusing
    // element_limit elements or more (0: none) with std::bad_alloc; a
    // loaded reader also fills info's affine. On failed or passed the
    // volume holds no storage.
    ReadResult (*load)(const char* path, Volume& volume, Raster& raster, std::int64_t element_limit,
                       InputInfo& info);
    // Opens path for reading plane by plane where the reader can promise
    // the whole load's outcome without reading the samples (sizes checked
    // up front); fills opened on streamed.
    OpenOutcome (*open)(const std::string& path, std::int64_t element_limit, OpenedVolume& opened);
};

// The readers in the order they are tried.
struct InputReaders {
    const InputReader* first;
    std::size_t count;
    [[nodiscard]] const InputReader* begin() const { return first; }
    [[nodiscard]] const InputReader* end() const { return first + count; }
};
[[nodiscard]] InputReaders input_readers();

}  // namespace quorvex
