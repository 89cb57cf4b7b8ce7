// Fuzz target: the volume description reader, on any bytes.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "fuzz_support.h"
#include "volume/volume.h"
#include "input/volume_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvex;
    const std::string path = quorvex_fuzz::work_dir() + "/description.txt";
    quorvex_fuzz::write_bytes(path, data, size);
    Volume volume = volume_empty();
    std::string name = "default.bin";
    const int valid = read_volume_description(volume, &name, path);
    if (valid != 0 && valid != 1) __builtin_trap();
    // The whole load of the same file, whose data file does not exist: it
    // may ask for storage, which must fail cleanly or be given back.
    Volume loaded = volume_empty();
    try {
        (void)load_volume_file(loaded, path);
    } catch (const std::bad_alloc&) {
    }
    volume_release(loaded);
    return 0;
}
