// The registration's output files: the affine as text, ITK and elastix
// transform files, and NIfTI images; each written all or nothing.

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/atomic_file.h"
#include "quorvex/errors.h"
#include "quorvex/register.h"
#include "register/pyramid.h"

#ifdef QUORVEX_WITH_NIFTI
#include <nifti1.h>
#endif

namespace quorvex {

namespace {

// Writes `bytes` to `path` through the all-or-nothing writer.
void write_whole(const std::string& path, const std::string& bytes)
{
    AtomicFile out;
    if (atomic_file_open(out, path, "wb", AtomicFileSync::synced) != 0) throw WriteError(path, std::strerror(errno));
    // errno is copied before atomic_file_abandon runs, so the error reported is the one from
    // fwrite and not whatever abandoning the file leaves behind.
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.file) != bytes.size()) {
        const int e = errno;
        atomic_file_abandon(out);
        throw WriteError(path, std::strerror(e));
    }
    // Only a successful commit puts the bytes at `path`; a failure at any earlier step throws
    // before that, so a reader never sees a half-written file.
    if (atomic_file_commit(out) != 0) throw WriteError(path, std::strerror(errno));
}

// A number as text that reads back to the same double.
std::string number(double v)
{
    if (v == 0) v = 0;  // no "-0"
    char buffer[40];
    // Seventeen significant digits are enough for any IEEE double to parse back to the same value;
    // 0.1, for example, is written as 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// RAS and LPS differ by the signs of the first two axes: M_lps = D M_ras D.
void flip_lps(const double (&in)[4][4], double (&out)[4][4])
{
    // D is its own inverse, so this one function maps RAS to LPS and LPS back to RAS. Entries
    // where exactly one of row and column is 0 or 1 change sign, and entries where both or neither
    // are keep their sign. For example, in[0][3] = 5 becomes -5, while in[0][1] and in[2][3] keep
    // their sign.
    const double d[4] = {-1, -1, 1, 1};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r][c] = d[r] * in[r][c] * d[c];
}

// Every writer calls this before opening its file, so a NaN or infinite entry throws WriteError
// and leaves no file behind.
void check_finite(const std::string& path, const double (&a)[4][4])
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(a[r][c])) throw WriteError(path, "the transform is not finite");
}

// The grid of an ITK image: spacing (column lengths) and direction
// (unit columns), which must be orthonormal.
struct Grid {
    // Each spacing is the length of one voxel axis, and flipping rows leaves that length
    // unchanged.
    double spacing[3];
    double direction[3][3];  // LPS, columns are the voxel axes
    double origin[3];        // LPS
};

Grid itk_grid(const double (&fixed_affine)[4][4])
{
    // A grid maps voxel indices, which have no handedness, to the world: only
    // the world side changes sign.
    double lps[4][4];
    // The rows are multiplied by d but the columns are not, which is unlike flip_lps. The first
    // two rows change sign, and the column lengths stay the same.
    const double d[4] = {-1, -1, 1, 1};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) lps[r][c] = d[r] * fixed_affine[r][c];
    Grid g{};
    for (int c = 0; c < 3; ++c) {
        g.spacing[c] = affine_spacing(lps, c);
        // Written as !(spacing > 0), the test also rejects NaN; the isfinite check rejects an
        // infinite axis.
        if (!(g.spacing[c] > 0) || !std::isfinite(g.spacing[c]))
            throw std::invalid_argument("the fixed grid has a zero or non-finite voxel axis");
        for (int r = 0; r < 3; ++r) g.direction[r][c] = lps[r][c] / g.spacing[c];
        g.origin[c] = lps[c][3];
    }
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
            double dot = 0;
            for (int r = 0; r < 3; ++r) dot += g.direction[r][a] * g.direction[r][b];
            // The dot product of two unit columns is the cosine of the angle between them. A bound
            // of 1e-4 allows these axes to be about 0.006 degrees off a right angle.
            if (std::fabs(dot) > 1e-4)
                throw std::invalid_argument("the fixed grid is sheared; ITK images cannot represent it");
        }
    return g;
}

}  // namespace

// The file holds four lines of four numbers each, with the bottom row written too, separated by
// spaces and ending in a newline.
void write_affine_file(const std::string& path, const double (&affine)[4][4])
{
    check_finite(path, affine);
    std::string text;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) text += number(affine[r][c]) + (c < 3 ? " " : "\n");
    }
    write_whole(path, text);
}

void write_itk_transform(const std::string& path, const double (&affine)[4][4])
{
    check_finite(path, affine);
    double lps[4][4];
    flip_lps(affine, lps);
    // ITK lists the nine matrix entries row by row and then the three translations. Because the
    // centre in FixedParameters is 0, the translation is simply the affine's last column.
    std::string text = "#Insight Transform File V1.0\n#Transform 0\nTransform: AffineTransform_double_3_3\nParameters:";
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) text += " " + number(lps[r][c]);
    for (int r = 0; r < 3; ++r) text += " " + number(lps[r][3]);
    text += "\nFixedParameters: 0 0 0\n";
    write_whole(path, text);
}

void read_itk_transform(const std::string& path, double (&affine)[4][4])
{
    std::ifstream in(path);
    if (!in) throw LoadError(path, "cannot be opened");
    std::string line;
    bool have_type = false;
    std::vector<double> parameters, fixed_parameters;
    // Parsing stops at the first token that does not read as a double. Unless that stop is the end
    // of the line, the line held a non-number and is rejected.
    const auto numbers = [&](const std::string& rest, std::vector<double>& out) {
        std::istringstream s(rest);
        double v;
        while (s >> v) out.push_back(v);
        if (!s.eof()) throw LoadError(path, "a parameter is not a number");
    };
    // Each "Parameters:" and "FixedParameters:" line appends to its vector. A file holding more
    // than one transform therefore ends up with too many values and fails the count check below.
    while (std::getline(in, line)) {
        if (line.rfind("Transform:", 0) == 0) {
            const std::string type = line.substr(line.find_first_not_of(' ', 10));
            // The type must begin with either of these two prefixes and end in "_3_3", so both
            // AffineTransform_double_3_3 and AffineTransform_float_3_3 are accepted.
            if (type.rfind("AffineTransform_", 0) != 0 && type.rfind("MatrixOffsetTransformBase_", 0) != 0)
                throw LoadError(path, "not an affine transform: " + type);
            if (type.size() < 4 || type.compare(type.size() - 4, 4, "_3_3") != 0)
                throw LoadError(path, "not a transform of 3-D points: " + type);
            have_type = true;
        } else if (line.rfind("Parameters:", 0) == 0) {
            numbers(line.substr(11), parameters);
        } else if (line.rfind("FixedParameters:", 0) == 0) {
            numbers(line.substr(16), fixed_parameters);
        }
    }
    if (!have_type) throw LoadError(path, "no transform type");
    if (parameters.size() != 12 || fixed_parameters.size() != 3)
        throw LoadError(path, "an affine of 3-D points has 12 parameters and a 3-D centre");
    // ITK maps x to M (x - c) + t + c.
    double lps[4][4] = {};
    for (int r = 0; r < 3; ++r) {
        // This folds the centre c into the offset as t + c - M c. For example, with M = 2I, c =
        // (10, 0, 0) and t = 0, the offset is 10 - 20 = -10, which gives x to 2x - 10.
        double offset = parameters[static_cast<std::size_t>(9 + r)] + fixed_parameters[static_cast<std::size_t>(r)];
        for (int c = 0; c < 3; ++c) {
            lps[r][c] = parameters[static_cast<std::size_t>(3 * r + c)];
            offset -= lps[r][c] * fixed_parameters[static_cast<std::size_t>(c)];
        }
        lps[r][3] = offset;
    }
    lps[3][3] = 1;
    // The parameters are in LPS, and flipping them again returns the affine in the RAS convention
    // that write_itk_transform started from.
    flip_lps(lps, affine);
}

void write_elastix_transform(const std::string& path, const double (&affine)[4][4], std::int64_t x, std::int64_t y,
                             std::int64_t z, const double (&fixed_affine)[4][4])
{
    check_finite(path, affine);
    if (x < 1 || y < 1 || z < 1) throw std::invalid_argument("the fixed grid is empty");
    // A sheared or degenerate fixed grid throws std::invalid_argument here instead of WriteError.
    // That happens before anything is written.
    const Grid g = itk_grid(fixed_affine);
    double lps[4][4];
    flip_lps(affine, lps);
    std::string t;
    t += "(Transform \"AffineTransform\")\n(NumberOfParameters 12)\n(TransformParameters";
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t += " " + number(lps[r][c]);
    for (int r = 0; r < 3; ++r) t += " " + number(lps[r][3]);
    // The centre of rotation is 0, so the translations written above are the whole offset, just as
    // in the ITK file.
    t += ")\n(CenterOfRotationPoint 0 0 0)\n";
    t += "(InitialTransformParametersFileName \"NoInitialTransform\")\n(HowToCombineTransforms \"Compose\")\n";
    t += "(FixedImageDimension 3)\n(MovingImageDimension 3)\n";
    t += "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n";
    t += "(Size " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + ")\n(Index 0 0 0)\n";
    t += "(Spacing " + number(g.spacing[0]) + " " + number(g.spacing[1]) + " " + number(g.spacing[2]) + ")\n";
    t += "(Origin " + number(g.origin[0]) + " " + number(g.origin[1]) + " " + number(g.origin[2]) + ")\n";
    // elastix lists the direction matrix column by column.
    t += "(Direction";
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) t += " " + number(g.direction[r][c]);
    t += ")\n(UseDirectionCosines \"true\")\n";
    // A B-spline of order 1 is trilinear interpolation.
    t += "(ResampleInterpolator \"FinalBSplineInterpolator\")\n(FinalBSplineInterpolationOrder 1)\n";
    t += "(Resampler \"DefaultResampler\")\n";
    t += "(DefaultPixelValue 0)\n(ResultImageFormat \"nii.gz\")\n(ResultImagePixelType \"float\")\n";
    t += "(CompressResultImage \"false\")\n";
    write_whole(path, t);
}

void write_nifti(const std::string& path, const VolumeView& volume, const double (&affine)[4][4])
{
#ifdef QUORVEX_WITH_NIFTI
    // NIfTI-1 stores each dimension in a signed short, which sets the 32767 limit.
    if (volume.data == nullptr || volume.x < 1 || volume.y < 1 || volume.z < 1 || volume.x > 32767 ||
        volume.y > 32767 || volume.z > 32767)
        throw WriteError(path, "a NIfTI-1 image has 1 to 32767 samples per axis");
    check_finite(path, affine);
    nifti_1_header h;
    std::memset(&h, 0, sizeof h);
    // The header is 348 bytes, and the image data starts at 352. The four bytes in between are the
    // extension flag, left zero by the string's fill.
    h.sizeof_hdr = 348;
    h.dim[0] = 3;
    h.dim[1] = static_cast<short>(volume.x);
    h.dim[2] = static_cast<short>(volume.y);
    h.dim[3] = static_cast<short>(volume.z);
    h.dim[4] = h.dim[5] = h.dim[6] = h.dim[7] = 1;
    h.datatype = 16;  // float32
    h.bitpix = 32;
    h.vox_offset = 352;
    h.scl_slope = 1;
    h.xyzt_units = 2;  // millimetres
    h.pixdim[0] = 1;
    // Each pixdim is the length of one column of the linear part. It is rounded to float here, and
    // the division below uses that rounded value.
    for (int c = 0; c < 3; ++c) h.pixdim[c + 1] = static_cast<float>(affine_spacing(affine, c));
    h.pixdim[4] = h.pixdim[5] = h.pixdim[6] = h.pixdim[7] = 1;
    h.sform_code = 1;  // scanner anatomical
    for (int c = 0; c < 4; ++c) {
        h.srow_x[c] = static_cast<float>(affine[0][c]);
        h.srow_y[c] = static_cast<float>(affine[1][c]);
        h.srow_z[c] = static_cast<float>(affine[2][c]);
    }
    // The qform too, when the linear part is a rotation (or a reflection)
    // times the spacings, so that readers preferring it agree.
    double r[3][3];
    bool rotation = true;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) r[row][c] = affine[row][c] / static_cast<double>(h.pixdim[c + 1]);
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b)
            if (std::fabs(r[0][a] * r[0][b] + r[1][a] * r[1][b] + r[2][a] * r[2][b]) > 1e-5) rotation = false;
    if (rotation) {
        const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                           r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                           r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
        if (det < 0) {  // qfac -1: the third axis is reversed
            h.pixdim[0] = -1;
            for (int row = 0; row < 3; ++row) r[row][2] = -r[row][2];
        }
        // The quaternion of a proper rotation (the largest-component branch).
        double qa, qb, qc, qd;
        const double trace = r[0][0] + r[1][1] + r[2][2];
        // When the trace is positive, qa works out to 0.5 sqrt(trace + 1). For the identity, the
        // trace is 3, s is 0.25, qa is 1 and b, c and d are 0.
        if (trace > 0) {
            const double s = 0.5 / std::sqrt(trace + 1.0);
            qa = 0.25 / s;
            qb = (r[2][1] - r[1][2]) * s;
            qc = (r[0][2] - r[2][0]) * s;
            qd = (r[1][0] - r[0][1]) * s;
        } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
            const double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
            qa = (r[2][1] - r[1][2]) / s;
            qb = 0.25 * s;
            qc = (r[0][1] + r[1][0]) / s;
            qd = (r[0][2] + r[2][0]) / s;
        } else if (r[1][1] > r[2][2]) {
            const double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
            qa = (r[0][2] - r[2][0]) / s;
            qb = (r[0][1] + r[1][0]) / s;
            qc = 0.25 * s;
            qd = (r[1][2] + r[2][1]) / s;
        } else {
            const double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
            qa = (r[1][0] - r[0][1]) / s;
            qb = (r[0][2] + r[2][0]) / s;
            qc = (r[1][2] + r[2][1]) / s;
            qd = 0.25 * s;
        }
        if (qa < 0) {  // NIfTI keeps a >= 0 and stores b, c, d
            qb = -qb;
            qc = -qc;
            qd = -qd;
        }
        h.qform_code = 1;
        h.quatern_b = static_cast<float>(qb);
        h.quatern_c = static_cast<float>(qc);
        h.quatern_d = static_cast<float>(qd);
        // The qform's offset is the same as the sform's translation.
        h.qoffset_x = static_cast<float>(affine[0][3]);
        h.qoffset_y = static_cast<float>(affine[1][3]);
        h.qoffset_z = static_cast<float>(affine[2][3]);
    }
    // The string's terminating zero fills the fourth byte. "n+1" marks the header and image as
    // stored in one file.
    std::memcpy(h.magic, "n+1", 4);
    // Each axis is at most 32767, so the product cannot overflow.
    const std::size_t samples = static_cast<std::size_t>(volume.x * volume.y * volume.z);
    std::string bytes(352 + samples * sizeof(float), '\0');
    std::memcpy(&bytes[0], &h, sizeof h);
    std::memcpy(&bytes[352], volume.data, samples * sizeof(float));
    // A path counts as gzip only when at least one character comes before ".gz".
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    if (!gz) {
        write_whole(path, bytes);
        return;
    }
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Adding 16 to the 15 window bits makes zlib write a gzip wrapper instead of a raw zlib
    // stream. Level 6 and memLevel 8 are zlib's usual defaults.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw WriteError(path, "zlib could not start");
    // deflateBound sizes the output buffer so that a single deflate call with Z_FINISH can hold
    // the whole compressed stream.
    std::string packed(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(&bytes[0]);
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(&packed[0]);
    zs.avail_out = static_cast<uInt>(packed.size());
    const int status = deflate(&zs, Z_FINISH);
    // total_out is read before deflateEnd releases the stream.
    const std::size_t size = zs.total_out;
    deflateEnd(&zs);
    // Z_STREAM_END means all input was consumed and the stream was finished. Anything else throws
    // before a file is opened.
    if (status != Z_STREAM_END) throw WriteError(path, "zlib could not compress the image");
    packed.resize(size);
    write_whole(path, packed);
#else
    (void)volume;
    (void)affine;
    // A build without NIfTI support throws here on every call, for any volume.
    throw WriteError(path, "this build writes no NIfTI images");
#endif
}

}  // namespace quorvex
