/*
 * Carries out the accelerated operations declared in volume_fast.h with OpenMP loops over
 * independent pieces. Copy hands out the flat sample array in chunks of 65536 elements, and
 * scale-add runs one flat loop. Gradient and subsample split the work by z slice for
 * single-feature volumes and pass any other feature count to volume_gradient and volume_subsample.
 * The y-z gradient plane is built voxel by voxel through volume_gradient_at rather than from whole
 * gradient volumes.
 */
#include "volume/volume_fast.h"

#include <cstring>

namespace quorvex {
namespace {

// A volume with a size that is not positive counts 0, so every loop over it does nothing.
std::ptrdiff_t count_of(const Volume& v)
{
    return static_cast<std::ptrdiff_t>(volume_element_count(v));
}

// Elements per parallel chunk of the flat loops: large enough that the split
// costs nothing, small enough to share a volume between the cores.
constexpr std::ptrdiff_t CHUNK = std::ptrdiff_t{1} << 16;

}  // namespace

int volume_copy_fast(Volume& destination, const Volume& source)
{
    if (!volume_same_size(destination, source)) return 0;
    const std::ptrdiff_t n = count_of(source);
    const std::ptrdiff_t chunks = (n + CHUNK - 1) / CHUNK;
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t c = 0; c < chunks; ++c) {
        const std::ptrdiff_t begin = c * CHUNK;
        const std::ptrdiff_t size = n - begin < CHUNK ? n - begin : CHUNK;
        std::memcpy(destination.data + begin, source.data + begin, static_cast<std::size_t>(size) * sizeof(float));
    }
    return 1;
}

int volume_scale_add_fast(const Volume& a, const Volume& b, Volume& out, float factor)
{
    const std::ptrdiff_t n = count_of(a);
    // Only the element counts are compared, not the shapes. out may alias a or b because element i
    // is read before it is written.
    if (n != count_of(b) || n != count_of(out)) return 0;
    const float* pa = a.data;
    const float* pb = b.data;
    float* po = out.data;
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t i = 0; i < n; ++i) po[i] = pa[i] + factor * pb[i];
    return 1;
}

int volume_gradient_fast(const Volume& source, Volume& gx, Volume& gy, Volume& gz)
{
    // Volumes of more than one feature never occur in the pyramid.
    if (source.features != 1 || gx.features != 1 || gy.features != 1 || gz.features != 1)
        return volume_gradient(source, gx, gy, gz);
    const std::ptrdiff_t n = count_of(source);
    // On a count mismatch all three outputs are zero-filled before failing, as volume_gradient
    // does.
    if (n != count_of(gx) || n != count_of(gy) || n != count_of(gz)) {
        volume_fill(gx, 0.0f);
        volume_fill(gy, 0.0f);
        volume_fill(gz, 0.0f);
        return 0;
    }
    const std::ptrdiff_t X = source.x, Y = source.y, Z = source.z;
    const std::ptrdiff_t plane = X * Y;
    const float* s = source.data;
    float* out[3] = {gx.data, gy.data, gz.data};
    // These are the linear strides of x, y and z. Since the row is an inner one, the neighbours at
    // ±X and ±plane lie inside the volume.
    const std::ptrdiff_t step[3] = {1, X, plane};
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t z = 0; z < Z; ++z) {
        for (std::ptrdiff_t y = 0; y < Y; ++y) {
            const std::ptrdiff_t row = (z * Y + y) * X;
            // X < 3 leaves the row no inner voxel, so the whole row is zeroed at once.
            const bool face_row = z == 0 || z == Z - 1 || y == 0 || y == Y - 1 || X < 3;
            for (int axis = 0; axis < 3; ++axis) {
                float* o = out[axis] + row;
                if (face_row) {
                    std::memset(o, 0, static_cast<std::size_t>(X) * sizeof(float));
                    continue;
                }
                const float* c = s + row;
                const std::ptrdiff_t d = step[axis];
                o[0] = 0.0f;
                for (std::ptrdiff_t x = 1; x < X - 1; ++x) o[x] = c[x + d] - c[x - d];
                o[X - 1] = 0.0f;
            }
        }
    }
    return 1;
}

int volume_subsample_fast(const Volume& source, Volume& destination)
{
    if (source.features != destination.features) return 0;
    if (source.features != 1) return volume_subsample(source, destination);
    const std::ptrdiff_t dx = destination.x, dy = destination.y, dz = destination.z;
    const std::ptrdiff_t sx = source.x, sy = source.y, sz = source.z;
    // A destination with a size that is not positive gets no writes and still succeeds.
    if (dx <= 0 || dy <= 0 || dz <= 0) return 1;
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t k = 0; k < dz; ++k) {
        for (std::ptrdiff_t j = 0; j < dy; ++j) {
            float* to = destination.data + (k * dy + j) * dx;
            std::ptrdiff_t l = 0;
            // Beyond the source, the rest of the row is zero: with sx = 5 and dx = 4, l = 0..2
            // copies source x 0, 2, 4 and l = 3 is 0.
            if (2 * k < sz && 2 * j < sy) {
                const float* from = source.data + ((2 * k) * sy + 2 * j) * sx;
                for (; l < dx && 2 * l < sx; ++l) to[l] = from[2 * l];
            }
            for (; l < dx; ++l) to[l] = 0.0f;
        }
    }
    return 1;
}

int volume_gradient_plane_yz(const Volume& level, int x, int axis, float* buffer)
{
    // buffer must hold z*y floats. Any voxel on a face, including an x on a face, gives 0.
    if (level.z <= 1) return -1;
    const std::ptrdiff_t Y = level.y;
    for (int z = 0; z < level.z; ++z) {
        for (int y = 0; y < level.y; ++y) {
            float g[3];
            volume_gradient_at(level, x, y, z, g);
            buffer[z * Y + y] = g[axis];
        }
    }
    return 0;
}

}  // namespace quorvex
