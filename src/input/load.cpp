// The library's load: load_input_within with the caller's limit, the samples
// moved into a buffer of one channel.

#include <cstring>
#include <utility>

#include "quorvex/load.h"
#include "input/load_input.h"
#include "raster/raster.h"
#include "volume/volume.h"

namespace quorvex {

LoadedVolume load_volume(const std::string& path, const LoadOptions& options)
{
    Volume volume = volume_empty();
    Raster raster;
    raster_init(raster);
    const RasterOwner raster_owner(raster);
    InputInfo info;
    // A throw leaves no storage in the record: every allocation is the last
    // step of the reader that makes it.
    const int loaded = load_input_within(path.c_str(), volume, raster, options.element_limit, info);
    if (!loaded) throw LoadError(path, info.reason);

    LoadedVolume result;
    result.volume = volume_take_storage(volume);
    volume_keep_first_channel(volume);  // in place, in the buffer's storage
    result.has_affine = info.has_affine;
    std::memcpy(result.affine, info.affine, sizeof result.affine);
    return result;
}

}  // namespace quorvex
