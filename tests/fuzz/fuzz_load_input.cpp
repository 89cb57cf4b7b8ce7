// Fuzz target: load_input as a whole. The bytes up to the first 0xFF are the
// description "in.txt", the rest the data file "in.bin"; the input is named
// by its stem "in", so the ".txt" retry, the default data name and the PNM
// fallback are all reached. A small loaded volume then goes through the
// whole pipeline, so fuzzed samples (NaN, infinities, huge values) reach the
// smoothing, the scans and the descriptions too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "keypoints/feature.h"
#include "input/load_input.h"
#include "raster/raster.h"
#include "quorvex/detect.h"
#include "volume/volume.h"

// The pipeline's progress messages are not wanted among libFuzzer's.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvex;
    const std::string& dir = quorvex_fuzz::work_dir();
    const auto* cut = static_cast<const std::uint8_t*>(std::memchr(data, 0xFF, size));
    const std::size_t text_size = cut != nullptr ? static_cast<std::size_t>(cut - data) : size;
    quorvex_fuzz::write_bytes(dir + "/in.txt", data, text_size);
    const std::size_t rest = cut != nullptr ? size - text_size - 1 : 0;
    quorvex_fuzz::write_bytes(dir + "/in.bin", cut != nullptr ? cut + 1 : data, rest);
    // The stem also exists as a file: the bytes as a whole, so that a PNM
    // image can be found there once the description fails.
    quorvex_fuzz::write_bytes(dir + "/in", data, size);

    Volume volume = volume_empty();
    Raster raster;
    raster_init(raster);
    RasterOwner raster_owner(raster);
    try {
        const std::string path = dir + "/in";
        InputInfo info;
        if (load_input_within(path.c_str(), volume, raster, VOLUME_ELEMENTS_LIMIT, info) && volume.z > 1 &&
            volume_element_count(volume) <= 4096) {
            volume_keep_first_channel(volume);
            (void)detect(VolumeView{volume.data, volume.x, volume.y, volume.z});
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    volume_release(volume);
    return 0;
}
