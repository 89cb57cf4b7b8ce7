#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "raster/raster.h"
#include "volume/volume_file.h"
#if defined(QUORVEX_WITH_NIFTI)
#include "volume/volume_nifti.h"
#endif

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

// Why nothing could load the path, when no reader got far enough to say.
std::string reason_for_unread(const char* path)
{
    struct stat status {};
    if (::stat(path, &status) != 0) {
        const std::string text = (std::string(path) + ".txt");
        if (::stat(text.c_str(), &status) != 0) return std::strerror(ENOENT);
    }
    if (S_ISDIR(status.st_mode)) return "a directory, not a volume";
#if defined(QUORVEX_WITH_NIFTI)
    return "not a volume description, PNM image or NIfTI image";
#else
    return "not a volume description or PNM image (NIfTI input is not built in)";
#endif
}

}  // namespace

int load_input(const char* path, Volume& volume, Raster& raster)
{
    InputInfo info;
    return load_input_within(path, volume, raster, VOLUME_ELEMENTS_LIMIT, info);
}

int load_input_within(const char* path, Volume& volume, Raster& raster, std::int64_t element_limit,
                      InputInfo& info)
{
    info = InputInfo{};
    if (path == nullptr) {
        info.reason = "no path";
        return 0;
    }
    std::string description_reason;
    if (load_volume_file(volume, path, element_limit, &description_reason)) {
        if (volume_slice_to_raster(volume, raster)) return 1;
        volume_release(volume);
        info.reason = "its first slice is too wide to read";
        return 0;
    }
    // A description whose data could not be read leaves its storage in the
    // record; the readers below start from a record without storage.
    volume_release(volume);
    if (raster_read_pnm(raster, path)) {
        if (raster_to_volume(volume, raster, element_limit)) return 1;
        volume_release(volume);
        info.reason = "the PNM image is empty or of a depth that is not read";
        return 0;
    }
    const bool looked_like_pnm = raster.kind != 0;
    // NIfTI comes last, so every description and PNM input loads as before.
#if defined(QUORVEX_WITH_NIFTI)
    NiftiInfo nifti;
    if (load_volume_nifti(volume, path, element_limit, &nifti)) {
        if (volume_slice_to_raster(volume, raster)) {
            info.has_affine = true;
            std::memcpy(info.affine, nifti.affine, sizeof info.affine);
            return 1;
        }
        volume_release(volume);
        info.reason = "its first slice is too wide to read";
        return 0;
    }
    // A reason from a file that is no NIfTI image at all says nothing the
    // other readers would not say better.
    const std::string nifti_reason = nifti.recognised ? nifti.reason : std::string();
#else
    const std::string nifti_reason;
#endif
    if (!description_reason.empty())
        info.reason = description_reason;
    else if (looked_like_pnm)
        info.reason = "a PNM image that is damaged, short or of a kind not read (only P2, P3, P5, P6 and P8 are)";
    else if (!nifti_reason.empty())
        info.reason = "NIfTI image: " + nifti_reason;
    else
        info.reason = reason_for_unread(path);
    return 0;
}

}  // namespace quorvex
