// Fuzz target: the NIfTI reader. The bytes are the single-file image
// "in.nii"; when the first byte is odd they are also split at the first 0xFF
// into a header/image pair "pair.hdr" and "pair.img". A small loaded volume
// then goes through the whole pipeline.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "keypoints/feature.h"
#include "quorvex/detect.h"
#include "volume/volume.h"
#include "input/volume_nifti.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

namespace {

void load_and_run(const std::string& path)
{
    using namespace quorvex;
    Volume volume = volume_empty();
    try {
        if (load_volume_nifti(volume, path) && volume.z > 1 && volume_element_count(volume) <= 4096) {
            (void)detect(VolumeView{volume.data, volume.x, volume.y, volume.z});
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    volume_release(volume);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& dir = quorvex_fuzz::work_dir();
    quorvex_fuzz::write_bytes(dir + "/in.nii", data, size);
    load_and_run(dir + "/in.nii");
    if (size > 0 && (data[0] & 1) != 0) {
        const auto* cut = static_cast<const std::uint8_t*>(std::memchr(data, 0xFF, size));
        const std::size_t header = cut != nullptr ? static_cast<std::size_t>(cut - data) : size;
        quorvex_fuzz::write_bytes(dir + "/pair.hdr", data, header);
        quorvex_fuzz::write_bytes(dir + "/pair.img", cut != nullptr ? cut + 1 : data, cut != nullptr ? size - header - 1 : 0);
        load_and_run(dir + "/pair.hdr");
    }
    return 0;
}
