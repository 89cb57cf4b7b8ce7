// keypoint_records INPUT OUT
//
// The library's records of a run straight from C++, for the Python tests
// to compare the module's arrays with bit for bit: loads INPUT as the
// quorvex program does, detects with patches kept, and writes per keypoint
// x, y, z, scale (float32), octave, maximum (int32), frame (9 float32),
// eigenvalues (3 float32), then every patch (PATCH_SIZE float32 each), all
// in the machine's byte order.

#include <quorvex/quorvex.h>

#include <cstdint>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: keypoint_records INPUT OUT\n");
        return 2;
    }
    try {
        const quorvex::LoadedVolume input = quorvex::load_volume(argv[1]);
        quorvex::DetectOptions options;
        options.keep_patches = true;
        const quorvex::Detection found = quorvex::detect(input.volume.view(), options);
        std::FILE* out = std::fopen(argv[2], "wb");
        if (out == nullptr) return 1;
        bool written = true;
        for (const quorvex::Keypoint& k : found.keypoints) {
            const float position[4] = {k.x, k.y, k.z, k.scale};
            const std::int32_t kind[2] = {k.octave, k.maximum ? 1 : 0};
            written = written && std::fwrite(position, sizeof position, 1, out) == 1;
            written = written && std::fwrite(kind, sizeof kind, 1, out) == 1;
            written = written && std::fwrite(k.frame, sizeof k.frame, 1, out) == 1;
            written = written && std::fwrite(k.eigenvalues, sizeof k.eigenvalues, 1, out) == 1;
        }
        if (!found.patches.empty())
            written = written && std::fwrite(found.patches.data(), sizeof(float), found.patches.size(), out) ==
                                     found.patches.size();
        if (std::fclose(out) != 0 || !written) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keypoint_records: %s\n", e.what());
        return 1;
    }
    return 0;
}
