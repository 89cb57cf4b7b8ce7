#include "input/volume_file.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/text.h"

namespace quorvex {
namespace {

// Line pieces are read with a buffer of this size, as fgets fills it.
constexpr int LINE_BUFFER = 300;

// A description is a few short lines. Reading stops after this many line
// pieces, so that an endless input (a device such as /dev/zero named by
// mistake) cannot keep the reader busy forever; what was read until then
// counts.
constexpr int PIECE_LIMIT = 1 << 16;

// Matches "<key>:" at the start of the line, then skips any white space, as
// the formats "<key>: %d" and "<key>: %s" do. Returns the position after the
// blanks, or nullptr when the literal text does not match.
const char* match_key(const char* line, const char* key)
{
    const std::size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0 || line[n] != ':') return nullptr;
    const char* p = line + n + 1;
    while (is_blank(*p)) ++p;
    return p;
}

void read_size(const char* line, const char* key, std::int32_t& target)
{
    const char* p = match_key(line, key);
    std::int32_t v = 0;
    if (p != nullptr && scan_int(p, v)) target = v;
}

// The directory part of path, up to and including its last separator, when
// path has one and the data name has none of that kind.
std::string data_path_for(const std::string& path, const std::string& name)
{
    for (char separator : {'\\', '/'}) {
        const std::size_t cut = path.rfind(separator);
        if (cut != std::string::npos && name.find(separator) == std::string::npos)
            return path.substr(0, cut + 1) + name;
    }
    return name;
}

}  // namespace

int read_volume_description(Volume& volume, std::string* data_name, const std::string& path)
{
    File file(std::fopen(path.c_str(), "r"));
    if (!file) return 0;
    volume.t = 1;
    bool seen_features = false, seen_x = false, seen_y = false, seen_z = false;

    char line[LINE_BUFFER];
    for (int pieces = 0; pieces < PIECE_LIMIT && std::fgets(line, LINE_BUFFER, file.get()) != nullptr; ++pieces) {
        if (std::strchr(line, ':') == nullptr) continue;
        switch (line[0]) {
        case 'D':
        case 'd':
            if (data_name != nullptr) {
                const char* p = match_key(line, "data");
                if (p != nullptr && *p != '\0') {
                    const char* end = p;
                    while (*end != '\0' && !is_blank(*end)) ++end;
                    data_name->assign(p, end);
                }
            }
            break;
        case 'F':
        case 'f':
            seen_features = true;
            read_size(line, "Features", volume.features);
            break;
        case 'T':
        case 't':
            read_size(line, "t", volume.t);
            break;
        case 'X':
        case 'x':
            seen_x = true;
            read_size(line, "x", volume.x);
            break;
        case 'Y':
        case 'y':
            seen_y = true;
            read_size(line, "y", volume.y);
            break;
        case 'Z':
        case 'z':
            seen_z = true;
            read_size(line, "z", volume.z);
            break;
        default:
            break;
        }
    }
    return seen_features && seen_x && seen_y && seen_z ? 1 : 0;
}

void floats_from_little_endian(float* samples, std::size_t n)
{
    const std::uint32_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    if (first != 0) return;  // a little-endian host reads them as they are
    auto* bytes = reinterpret_cast<unsigned char*>(samples);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char* b = bytes + 4 * i;
        std::swap(b[0], b[3]);
        std::swap(b[1], b[2]);
    }
}

int read_volume_raw(const std::string& path, Volume& volume)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return 0;
    std::int64_t n = volume_element_count(volume);
    if (n > 0) n *= volume.t;
    if (n <= 0) return 0;
    const std::size_t count = static_cast<std::size_t>(n);
    const std::size_t got = std::fread(volume.data, sizeof(float), count, file.get());
    if (got != count) return 0;
    floats_from_little_endian(volume.data, count);
    return 1;
}

int find_volume_description(Volume& volume, std::string& data_path, const std::string& path)
{
    // A description read under the path itself without a data line uses the
    // same default name as the ".txt" retry.
    std::string data_name = path + ".bin";
    if (!read_volume_description(volume, &data_name, path)) {
        data_name = path + ".bin";
        if (!read_volume_description(volume, &data_name, path + ".txt")) return 0;
    }
    data_path = data_path_for(path, data_name);
    return 1;
}

int load_volume_file(Volume& volume, const std::string& path, std::int64_t element_limit, std::string* reason)
{
    std::string data_path;
    if (!find_volume_description(volume, data_path, path)) return 0;
    if (!volume_allocate_within(volume, element_limit)) {
        if (reason != nullptr) *reason = "the volume description gives a size that is not positive";
        return 0;
    }
    if (read_volume_raw(data_path, volume)) return 1;
    if (reason != nullptr) {
        const std::int64_t n = volume_element_count(volume) * volume.t;
        *reason = "the data file " + data_path + " is missing or holds fewer than " + std::to_string(n) +
                  " floats";
    }
    return 0;
}

}  // namespace quorvex
