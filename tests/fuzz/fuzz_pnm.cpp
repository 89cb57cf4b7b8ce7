// Fuzz target: the PNM reader on any bytes, the conversion of what it reads
// into a volume, and the round trip of a float raster through a P8 file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "fuzz_support.h"
#include "input/pnm_read.h"
#include "raster/raster.h"
#include "volume/volume.h"

// Writes the fuzzed bytes to a file and reads them as PNM; bytes that are not a readable image end
// the input here, since only a read that succeeded gives a raster worth converting or writing
// back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvex;
    const std::string path = quorvex_fuzz::work_dir() + "/image.pnm";
    quorvex_fuzz::write_bytes(path, data, size);
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    if (!raster_read_pnm(raster, path.c_str())) return 0;
    Volume volume = volume_empty();
    // Only bad_alloc is caught, because dimensions from the header can ask for more storage than
    // exists; the volume is released whether or not the conversion succeeded.
    try {
        (void)raster_to_volume(volume, raster);
    } catch (const std::bad_alloc&) {
    }
    volume_release(volume);

    // Only 32-bit float rasters take the P8 round trip. A failed write just ends the input, but a
    // failed reread, a changed size or a changed row traps, so libFuzzer reports it as a crash.
    if (raster.bits == 32) {
        const std::string copy = quorvex_fuzz::work_dir() + "/copy.p8";
        if (!raster_write_pnm(raster, copy.c_str())) return 0;
        Raster again;
        raster_init(again);
        RasterOwner again_owner(again);
        if (!raster_read_pnm(again, copy.c_str())) __builtin_trap();
        if (again.width != raster.width || again.height != raster.height) __builtin_trap();
        // Rows are found through each raster's own stride and compared over width * 4 bytes only,
        // so any padding past a row never takes part.
        for (int r = 0; r < raster.height; ++r)
            if (std::memcmp(again.pixels + static_cast<std::ptrdiff_t>(r) * again.stride,
                            raster.pixels + static_cast<std::ptrdiff_t>(r) * raster.stride,
                            static_cast<std::size_t>(raster.width) * 4) != 0)
                __builtin_trap();
    }
    return 0;
}
