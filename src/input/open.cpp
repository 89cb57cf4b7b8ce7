// Volumes opened for reading plane by plane, through the reader table in the
// order load_volume tries it and with its checks: a reader streams the planes
// where it can promise the load's outcome before reading a sample (a
// description's raw data file that is a regular file long enough, read at
// the offsets of the planes asked for; a NIfTI image slice after slice, a
// gzipped one as one stream). Everything else (a PNM image, which is one
// plane, a data file that is a pipe or a device, any input that would fail
// or fall through to another reader) is loaded whole by load_volume, so the
// outcome is the load's in every case.

#include <cstring>
#include <string>
#include <utility>

#include "input/readers.h"
#include "quorvex/load.h"
#include "volume/plane_source.h"

namespace quorvex {
namespace {

OpenedVolume loaded_whole(const std::string& path, const LoadOptions& options)
{
    LoadedVolume loaded = load_volume(path, options);
    OpenedVolume opened;
    opened.has_affine = loaded.has_affine;
    std::memcpy(opened.affine, loaded.affine, sizeof opened.affine);
    opened.source = make_owning_plane_source(std::move(loaded.volume));
    return opened;
}

}  // namespace

OpenedVolume open_volume(const std::string& path, const LoadOptions& options)
{
    for (const InputReader& reader : input_readers()) {
        OpenedVolume opened;
        switch (reader.open(path, options.element_limit, opened)) {
        case OpenOutcome::streamed: return opened;
        case OpenOutcome::whole: return loaded_whole(path, options);
        case OpenOutcome::passed: break;
        }
    }
    return loaded_whole(path, options);
}

}  // namespace quorvex
