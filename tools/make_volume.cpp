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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nifti2_io.h>

namespace {

struct Options {
    std::string kind;
    long x = 0, y = 0, z = 0;
    std::string out;
    std::uint64_t seed = 1;
    long count = 8;
    double noise = 0.05;
    double value = 1.0;
    bool nifti = false;
};

// splitmix64: a small generator with the same sequence everywhere.
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t r = (state += 0x9E3779B97F4A7C15ull);
        r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9ull;
        r = (r ^ (r >> 27)) * 0x94D049BB133111EBull;
        return r ^ (r >> 31);
    }
    // Uniform in [0, 1) with 53 random bits.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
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

std::string base_name(const std::string& path)
{
    const std::size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// OUT.nii.gz with the samples as float32.
int write_nifti(const Options& o, const std::vector<double>& v)
{
    const std::int64_t dims[8] = {3, o.x, o.y, o.z, 1, 1, 1, 1};
    nifti_set_debug_level(0);
    nifti_image* image = nifti_make_new_nim(dims, DT_FLOAT32, 1);
    if (image == nullptr) {
        std::fprintf(stderr, "make_volume: out of memory\n");
        return 1;
    }
    auto* samples = static_cast<float*>(image->data);
    for (std::size_t i = 0; i < v.size(); ++i) samples[i] = static_cast<float>(v[i]);
    // 1 mm voxels, the centre of the volume at 0 mm.
    image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->qto_xyz = nifti_make_orthog_dmat44(1, 0, 0, 0, 1, 0, 0, 0, 1);
    image->qto_xyz.m[0][3] = -static_cast<double>(o.x - 1) / 2.0;
    image->qto_xyz.m[1][3] = -static_cast<double>(o.y - 1) / 2.0;
    image->qto_xyz.m[2][3] = -static_cast<double>(o.z - 1) / 2.0;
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

int main(int argc, char** argv)
{
    if (argc < 6) return usage();
    Options o;
    o.kind = argv[1];
    if (!parse_long(argv[2], o.x) || !parse_long(argv[3], o.y) || !parse_long(argv[4], o.z)) return usage();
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
            o.seed = static_cast<std::uint64_t>(n);
        } else if (flag == "--count" && parse_long(argv[i + 1], n) && n >= 0) {
            o.count = n;
        } else if (flag == "--noise" && parse_double(argv[i + 1], o.noise)) {
        } else if (flag == "--value" && parse_double(argv[i + 1], o.value)) {
        } else {
            return usage();
        }
    }
    if (o.x <= 0 || o.y <= 0 || o.z <= 0 || o.x * o.y > (1L << 30) / o.z) {
        std::fprintf(stderr, "make_volume: sizes must be positive with fewer than 2^30 voxels\n");
        return 2;
    }
    if (o.kind != "blobs" && o.kind != "sphere" && o.kind != "ramp" && o.kind != "constant" && o.kind != "noise")
        return usage();

    const auto n = static_cast<std::size_t>(o.x * o.y * o.z);
    std::vector<double> v(n, 0.0);
    Random random{o.seed * 0x2545F4914F6CDD1Dull + 1};
    auto at = [&](long x, long y, long z) -> double& {
        return v[static_cast<std::size_t>((z * o.y + y) * o.x + x)];
    };

    if (o.kind == "blobs") {
        for (long b = 0; b < o.count; ++b) {
            const double cx = random.uniform() * static_cast<double>(o.x);
            const double cy = random.uniform() * static_cast<double>(o.y);
            const double cz = random.uniform() * static_cast<double>(o.z);
            const double sigma = 1.5 + 2.5 * random.uniform();
            const double amplitude = random.uniform() < 0.5 ? -1.0 : 1.0;
            const double reach = 4.0 * sigma;
            for (long z = std::max(0L, static_cast<long>(cz - reach)); z < std::min(o.z, static_cast<long>(cz + reach) + 1); ++z)
                for (long y = std::max(0L, static_cast<long>(cy - reach)); y < std::min(o.y, static_cast<long>(cy + reach) + 1); ++y)
                    for (long x = std::max(0L, static_cast<long>(cx - reach)); x < std::min(o.x, static_cast<long>(cx + reach) + 1); ++x) {
                        const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy,
                                     dz = static_cast<double>(z) - cz;
                        at(x, y, z) += amplitude * std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0 * sigma * sigma));
                    }
        }
    } else if (o.kind == "sphere") {
        const double radius = static_cast<double>(std::min(o.x, std::min(o.y, o.z))) / 3.0;
        for (long z = 0; z < o.z; ++z)
            for (long y = 0; y < o.y; ++y)
                for (long x = 0; x < o.x; ++x) {
                    const double dx = static_cast<double>(x) - static_cast<double>(o.x - 1) / 2.0;
                    const double dy = static_cast<double>(y) - static_cast<double>(o.y - 1) / 2.0;
                    const double dz = static_cast<double>(z) - static_cast<double>(o.z - 1) / 2.0;
                    at(x, y, z) = dx * dx + dy * dy + dz * dz <= radius * radius ? 1.0 : 0.0;
                }
    } else if (o.kind == "ramp") {
        const double top = static_cast<double>((o.x - 1) + 2 * (o.y - 1) + 3 * (o.z - 1));
        for (long z = 0; z < o.z; ++z)
            for (long y = 0; y < o.y; ++y)
                for (long x = 0; x < o.x; ++x)
                    at(x, y, z) = top > 0.0 ? static_cast<double>(x + 2 * y + 3 * z) / top : 0.0;
    } else if (o.kind == "constant") {
        for (double& s : v) s = o.value;
    }
    if (o.kind == "blobs" || o.kind == "sphere" || o.kind == "noise")
        for (double& s : v) s += o.noise * (2.0 * random.uniform() - 1.0);

    if (o.nifti) return write_nifti(o, v);

    const std::string data_path = o.out + ".bin";
    std::FILE* data = std::fopen(data_path.c_str(), "wb");
    if (data == nullptr) {
        std::fprintf(stderr, "make_volume: cannot write %s\n", data_path.c_str());
        return 1;
    }
    std::vector<unsigned char> bytes(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto f = static_cast<float>(v[i]);
        std::uint32_t u = 0;
        std::memcpy(&u, &f, sizeof u);
        for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<unsigned char>(u >> (8 * b));
    }
    const bool data_ok = std::fwrite(bytes.data(), 1, bytes.size(), data) == bytes.size();
    if (std::fclose(data) != 0 || !data_ok) {
        std::fprintf(stderr, "make_volume: cannot write %s\n", data_path.c_str());
        return 1;
    }

    const std::string text_path = o.out + ".txt";
    std::FILE* text = std::fopen(text_path.c_str(), "w");
    if (text == nullptr) {
        std::fprintf(stderr, "make_volume: cannot write %s\n", text_path.c_str());
        return 1;
    }
    std::fprintf(text, "Features: 1\nx: %ld\ny: %ld\nz: %ld\ndata: %s\n", o.x, o.y, o.z, base_name(data_path).c_str());
    if (std::fclose(text) != 0) {
        std::fprintf(stderr, "make_volume: cannot write %s\n", text_path.c_str());
        return 1;
    }
    return 0;
}
