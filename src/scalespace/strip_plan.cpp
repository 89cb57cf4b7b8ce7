#include "scalespace/strip_plan.h"

#include <algorithm>

namespace quorvex {
namespace {

// The sum of the radii of the blurs that make levels a .. b.
std::int64_t radii(const StreamShape& shape, int a, int b)
{
    std::int64_t sum = 0;
    for (int i = std::max(a, 0); i <= std::min(b, GAUSSIAN_LEVELS - 1); ++i) sum += shape.radius[i];
    return sum;
}

}  // namespace

std::int64_t planes_behind_scan(const StreamShape& shape, int level)
{
    // Every scan reads the plane before its centre; the description level of
    // triple t = level - 1 keeps as far as a description may reach.
    if (level >= 1 && level <= 3) return 1 + shape.reach[level - 1];
    return 1;
}

std::int64_t stream_planes(const StreamShape& shape, int Z)
{
    const std::int64_t depth = Z, slab = shape.slab;
    std::int64_t planes = 0;
    for (int l = 0; l < GAUSSIAN_LEVELS; ++l) {
        // A level runs ahead of the scans that read it by the radii of the
        // blurs between it and their top level, and the z passes make up to
        // a slab of planes at a time.
        const int slowest = std::min(2, l);
        std::int64_t held = radii(shape, l + 1, slowest + 3) + 1 + 1;
        if (l >= 1 && l <= 3) held = std::max(held, radii(shape, l + 1, l + 2) + 1 + planes_behind_scan(shape, l));
        planes += std::min(depth, held + slab);
        // The x-y smoothed planes the z pass of level l reads.
        planes += std::min(depth, 2 * static_cast<std::int64_t>(shape.radius[l]) + 1 + slab);
    }
    planes += DOG_TRIPLES * std::min(depth, 3 + slab);  // the centre DoG planes
    return planes + 2 * slab;                                // planes being made
}

Columns whole_columns(int X)
{
    Columns c;
    c.width = X;
    c.own_hi = X;
    for (int l = 0; l < GAUSSIAN_LEVELS; ++l) c.exact_hi[l] = X;
    return c;
}

void spoiled_columns(const StreamShape& shape, int o, int* spoiled)
{
    int base = shape.radius[0];
    for (int k = 0; k <= o; ++k) {
        spoiled[0] = base;
        for (int l = 1; l < GAUSSIAN_LEVELS; ++l) spoiled[l] = spoiled[l - 1] + shape.radius[l];
        base = (spoiled[3] + 1) / 2;
    }
}

namespace {

double octave_bytes(const StreamShape& shape, int o, double width)
{
    const Extent& e = shape.extents[static_cast<std::size_t>(o)];
    return static_cast<double>(stream_planes(shape, e.z)) * width * static_cast<double>(e.y) * 4.0;
}

int widest(const StreamShape& shape, const StripPlan& plan)
{
    const int X = shape.extents[0].x;
    int w = 0;
    for (std::size_t s = 0; s + 1 < plan.bounds.size(); ++s)
        w = std::max(w, std::min(X, plan.bounds[s + 1] + plan.halo) - std::max(0, plan.bounds[s] - plan.halo));
    return w;
}

bool distinct(const std::vector<int>& bounds)
{
    for (std::size_t s = 0; s + 1 < bounds.size(); ++s)
        if (bounds[s + 1] <= bounds[s]) return false;
    return true;
}

}  // namespace

double planned_bytes(const StreamShape& shape, const StripPlan& plan)
{
    // Two slabs of the input's whole planes: the one fed and the next, read
    // meanwhile.
    const Extent& input = shape.extents.front();
    const double slabs = 2.0 * static_cast<double>(shape.slab) * input.x * static_cast<double>(input.y) * 4.0;
    double whole = slabs;
    if (plan.count() == 1) {
        for (int o = 0; o < shape.octaves(); ++o) whole += octave_bytes(shape, o, shape.extents[static_cast<std::size_t>(o)].x);
        return whole;
    }
    const double w = widest(shape, plan);
    double first = 0.0, rest = 0.0;
    for (int o = 0; o < plan.octaves; ++o) first += octave_bytes(shape, o, w / (1 << o));
    for (int o = plan.octaves; o < shape.octaves(); ++o) rest += octave_bytes(shape, o, shape.extents[static_cast<std::size_t>(o)].x);
    const Extent& k = shape.extents[static_cast<std::size_t>(plan.octaves)];
    const double base = plan.octaves < shape.octaves() ? 4.0 * k.x * static_cast<double>(k.y) * k.z : 0.0;
    return slabs + base + std::max(first, rest);
}

StripPlan plan_strips(const StreamShape& shape, std::size_t budget, int strips)
{
    const int octaves = std::min(2, shape.octaves());
    if (strips == 1 || octaves == 0) return {};
    const double whole = planned_bytes(shape, StripPlan{});
    const auto limit = static_cast<double>(budget);
    if (strips == 0 && whole <= limit) return {};

    StripPlan plan;
    plan.octaves = octaves;
    int need = 0;
    for (int o = 0; o < octaves; ++o) {
        int spoiled[GAUSSIAN_LEVELS];
        spoiled_columns(shape, o, spoiled);
        int n = spoiled[GAUSSIAN_LEVELS - 1] + 2;
        for (int t = 0; t < DOG_TRIPLES; ++t) n = std::max(n, spoiled[t + 1] + shape.reach[t] + 1);
        need = std::max(need, n << o);
    }
    const int align = 1 << octaves;
    plan.halo = (need + align - 1) / align * align;
    const int X = shape.extents[0].x;
    auto split = [&](int count) {
        std::vector<int> bounds{0};
        for (int s = 1; s < count; ++s)
            bounds.push_back(static_cast<int>(static_cast<std::int64_t>(X) * s / count) / align * align);
        bounds.push_back(X);
        return bounds;
    };
    if (strips > 1) {
        plan.bounds = split(std::min(strips, std::max(1, X / align)));
        if (!distinct(plan.bounds)) return {};
        return plan;
    }
    // So that no run does more than three times the work of whole planes,
    // a strip's own columns are at least as many as its margin.
    double best = whole;
    StripPlan chosen;
    for (int count = 2; count <= 64 && X / count >= std::max(align, plan.halo); ++count) {
        StripPlan candidate = plan;
        candidate.bounds = split(count);
        if (!distinct(candidate.bounds) || widest(shape, candidate) >= X) continue;
        const double e = planned_bytes(shape, candidate);
        if (e < best) {
            best = e;
            chosen = candidate;
        }
        if (e <= limit) break;
    }
    return chosen;
}

StripPlan plan_stream(StreamShape& shape, std::size_t budget, int strips)
{
    constexpr std::int64_t WANTED_SLAB = 8;
    const std::int64_t least = shape.slab;
    const StripPlan fallback = plan_strips(shape, budget, strips);
    if (least >= WANTED_SLAB) return fallback;
    const double room = std::max(static_cast<double>(budget), planned_bytes(shape, fallback));
    for (std::int64_t slab = WANTED_SLAB; slab > least; slab /= 2) {
        shape.slab = slab;
        StripPlan plan = plan_strips(shape, budget, strips);
        if (plan.count() <= fallback.count() && planned_bytes(shape, plan) <= room) return plan;
    }
    shape.slab = least;
    return fallback;
}

Columns strip_columns(const StreamShape& shape, const StripPlan& plan, int s, int o)
{
    const int GX = shape.extents[static_cast<std::size_t>(o)].x;
    const int last = plan.count() - 1;
    const int xa = std::max(0, plan.bounds[static_cast<std::size_t>(s)] - plan.halo);
    const int xb = std::min(shape.extents[0].x, plan.bounds[static_cast<std::size_t>(s) + 1] + plan.halo);
    Columns c;
    c.x0 = xa >> o;
    c.width = o == 0 ? xb - xa : std::min(strip_columns(shape, plan, s, o - 1).width / 2, GX - c.x0);
    c.own_lo = plan.bounds[static_cast<std::size_t>(s)] >> o;
    c.own_hi = s == last ? GX : plan.bounds[static_cast<std::size_t>(s) + 1] >> o;
    int spoiled[GAUSSIAN_LEVELS];
    spoiled_columns(shape, o, spoiled);
    for (int l = 0; l < GAUSSIAN_LEVELS; ++l) {
        c.exact_lo[l] = c.x0 == 0 ? 0 : c.x0 + spoiled[l];
        c.exact_hi[l] = c.x0 + c.width == GX ? GX : c.x0 + c.width - spoiled[l];
    }
    return c;
}

}  // namespace quorvex
