// make_volume: writes a synthetic test volume as a description file and a raw
// little-endian float32 data file. The output depends only on the arguments.
//
//   make_volume KIND X Y Z OUT [--seed N] [--count N] [--noise A] [--value V] [--nifti]
//
// KIND is one of
//   blobs     N Gaussian blobs (random centre, sigma 1.5..4, amplitude +-1) plus noise
//   sphere    a solid sphere of value 1 (radius a third of the smallest axis) plus noise
//   ramp      x + 2y + 3z, scaled to 0..1
//   constant  every voxel equal to --value (default 1)
//   noise     uniform noise in -A..A only
// OUT.txt receives the description ("Features: 1", "x:", "y:", "z:", "data:")
// and OUT.bin the samples, x fastest, then y, then z. With --nifti the same
// floats go to OUT.nii.gz instead: NIfTI-1, float32, 1 mm voxels, and an
// affine (sform and qform) that puts the volume's centre at 0 mm.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(QUORVEX_WITH_NIFTI)
#include <nifti2_io.h>
#endif

#include "synthetic_volume.h"

namespace {

using quorvex_tools::SyntheticOptions;

struct Options {
    std::string kind;
    SyntheticOptions volume;
    std::string out;
    bool nifti = false;
};

int usage()
{
    std::fprintf(stderr,
                 "usage: make_volume KIND X Y Z OUT [--seed N] [--count N] [--noise A] [--value V] [--nifti]\n"
                 "  KIND: blobs, sphere, ramp, constant, noise\n"
                 "  writes OUT.txt (description) and OUT.bin (float32 samples),\n"
                 "  or with --nifti OUT.nii.gz\n");
    return 2;
}

bool parse_long(const char* text, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

bool parse_double(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

#if defined(QUORVEX_WITH_NIFTI)
// OUT.nii.gz with the samples as float32.
int write_nifti(const Options& o)
{
    const SyntheticOptions& v = o.volume;
    const std::int64_t dims[8] = {3, v.x, v.y, v.z, 1, 1, 1, 1};
    nifti_set_debug_level(0);
    nifti_image* image = nifti_make_new_nim(dims, DT_FLOAT32, 1);
    if (image == nullptr) {
        std::fprintf(stderr, "make_volume: out of memory\n");
        return 1;
    }
    quorvex_tools::synthetic_volume_fill(v, static_cast<float*>(image->data));
    // 1 mm voxels, the centre of the volume at 0 mm.
    image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->qto_xyz = nifti_make_orthog_dmat44(1, 0, 0, 0, 1, 0, 0, 0, 1);
    image->qto_xyz.m[0][3] = -static_cast<double>(v.x - 1) / 2.0;
    image->qto_xyz.m[1][3] = -static_cast<double>(v.y - 1) / 2.0;
    image->qto_xyz.m[2][3] = -static_cast<double>(v.z - 1) / 2.0;
    image->qoffset_x = image->qto_xyz.m[0][3];
    image->qoffset_y = image->qto_xyz.m[1][3];
    image->qoffset_z = image->qto_xyz.m[2][3];
    image->sto_xyz = image->qto_xyz;
    const std::string path = o.out + ".nii.gz";
    bool ok = nifti_set_filenames(image, path.c_str(), 0, 1) == 0;
    if (ok) {
        nifti_image_write(image);
        nifti_image* check = nifti_image_read(path.c_str(), 1);  // the library reports no write error
        ok = check != nullptr;
        nifti_image_free(check);
    }
    nifti_image_free(image);
    if (!ok) {
        std::fprintf(stderr, "make_volume: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
#else
int write_nifti(const Options&)
{
    std::fprintf(stderr, "make_volume: built without NIfTI support\n");
    return 2;
}
#endif

int run(int argc, char** argv)
{
    if (argc < 6) return usage();
    Options o;
    SyntheticOptions& v = o.volume;
    o.kind = argv[1];
    if (!parse_long(argv[2], v.x) || !parse_long(argv[3], v.y) || !parse_long(argv[4], v.z)) return usage();
    o.out = argv[5];
    for (int i = 6; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--nifti") == 0) {
            o.nifti = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string flag = argv[i];
        long n = 0;
        if (flag == "--seed" && parse_long(argv[i + 1], n) && n >= 0) {
            v.seed = static_cast<std::uint64_t>(n);
        } else if (flag == "--count" && parse_long(argv[i + 1], n) && n >= 0) {
            v.count = n;
        } else if (flag == "--noise" && parse_double(argv[i + 1], v.noise)) {
        } else if (flag == "--value" && parse_double(argv[i + 1], v.value)) {
        } else {
            return usage();
        }
    }
    if (v.x <= 0 || v.y <= 0 || v.z <= 0 || v.x * v.y > (1L << 30) / v.z) {
        std::fprintf(stderr, "make_volume: sizes must be positive with fewer than 2^30 voxels\n");
        return 2;
    }
    if (!quorvex_tools::synthetic_kind_from_name(o.kind, v.kind)) return usage();

    if (o.nifti) return write_nifti(o);
    std::string failed;
    if (!quorvex_tools::write_synthetic_volume(v, o.out, failed)) {
        std::fprintf(stderr, "make_volume: cannot write %s\n", failed.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "make_volume: out of memory\n");
    }
    return 1;
}
