#include <climits>
#include <cstdint>

#include "raster/raster.h"
#include "volume/volume_file.h"
#include "volume/volume_nifti.h"

namespace quorvex {
namespace {

// The raster receives slice 0, feature 0, as floats. Without its storage the
// load fails rather than write into nothing.
int volume_slice_to_raster(const Volume& volume, Raster& raster)
{
    const std::int64_t stride = std::int64_t{4} * volume.x;
    if (stride > INT32_MAX) return 0;
    if (!raster_define(raster, volume.y, volume.x, static_cast<int>(stride), 32)) return 0;
    return volume_to_raster(volume, raster, 0);
}

}  // namespace

int load_input(const char* path, Volume& volume, Raster& raster)
{
    if (path == nullptr) return 0;
    if (load_volume_file(volume, path)) return volume_slice_to_raster(volume, raster);
    if (raster_read_pnm(raster, path)) return raster_to_volume(volume, raster);
    // NIfTI comes last, so every description and PNM input loads as before.
    // A description whose data could not be read leaves its storage in the
    // record, and the NIfTI loader takes only a record without storage.
    volume_release(volume);
    if (load_volume_nifti(volume, path)) return volume_slice_to_raster(volume, raster);
    return 0;
}

}  // namespace quorvex
