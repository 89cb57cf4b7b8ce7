#include "output/keypoint_file.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomic_file.h"
#include "base/text.h"
#include "quorvex/errors.h"

namespace quorvex {
namespace {

// Writes the file from count records, position_of(i) giving the x, y, z and
// scale of record i, all or nothing and synced to disk (base/atomic_file.h).
// Returns 0, or -1
// with errno set when the file cannot be opened, a write fails or finishing
// it fails; a regular file at the path then keeps its previous content.
template <class Position>
int write_lines(const std::string& path, std::uint32_t count, Position position_of)
{
    AtomicFile out;
    if (atomic_file_open(out, path, "w", AtomicFileSync::synced) != 0) return -1;
    std::FILE* file = out.file;
    std::fprintf(file, "%s%d\n", KEYPOINT_COUNT_PREFIX, static_cast<int>(count));
    std::fputs(KEYPOINT_HEADER, file);
    for (std::uint32_t i = 0; i < count; ++i) {
        float p[4];
        position_of(i, p);
        std::fprintf(file, KEYPOINT_LINE_FORMAT, static_cast<double>(p[0]), static_cast<double>(p[1]),
                     static_cast<double>(p[2]), static_cast<double>(p[3]));
    }
    // A write error (a full disk) shows in the stream's error flag or at the
    // final flush; either makes the file a failure.
    return atomic_file_commit(out);
}

// The longest keypoint line read: four floats printed with %f take at most
// 47 characters each.
constexpr std::size_t LINE_MAX_LENGTH = 1024;

// Reads one line into `line`, without its "\n" or "\r\n". Returns 1 for a
// line, 0 at the end of the file (nothing read), -1 for a read error, a NUL
// byte or an overlong line.
int read_line(std::FILE* file, std::string& line)
{
    line.clear();
    int c = std::getc(file);
    if (c == EOF) return std::ferror(file) ? -1 : 0;
    while (c != EOF && c != '\n') {
        if (c == '\0' || line.size() >= LINE_MAX_LENGTH) return -1;
        line.push_back(static_cast<char>(c));
        c = std::getc(file);
    }
    if (c == EOF && std::ferror(file)) return -1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 1;
}

// Four finite numbers separated by tabs or spaces, the scale not negative.
bool parse_position(const std::string& line, Keypoint& keypoint)
{
    double values[4] = {0.0, 0.0, 0.0, 0.0};
    const char* p = line.c_str();
    for (double& value : values) {
        while (*p == '\t' || *p == ' ') ++p;
        // strtod would skip other white space and accept a sign after it.
        if (*p == '\0' || std::strchr("+-.0123456789", *p) == nullptr) return false;
        char* end = nullptr;
        value = std::strtod(p, &end);
        if (end == p || !std::isfinite(value)) return false;
        if (*end != '\0' && *end != '\t' && *end != ' ') return false;
        p = end;
    }
    while (*p == '\t' || *p == ' ') ++p;
    if (*p != '\0' || values[3] < 0.0) return false;
    // A value beyond float's range would become infinite.
    for (double v : values)
        if (!std::isfinite(static_cast<float>(v))) return false;
    keypoint.x = static_cast<float>(values[0]);
    keypoint.y = static_cast<float>(values[1]);
    keypoint.z = static_cast<float>(values[2]);
    keypoint.scale = static_cast<float>(values[3]);
    return true;
}

// The count of the first line: digits only, at most INT32_MAX.
bool parse_count(const char* text, std::int64_t& count)
{
    if (*text < '0' || *text > '9') return false;
    std::int64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + (*text - '0');
        if (n > INT32_MAX) return false;
    }
    if (*text != '\0') return false;
    count = n;
    return true;
}

}  // namespace

void write_keypoint_file(const std::string& path, const std::vector<Keypoint>& keypoints)
{
    // The count line prints a signed 32-bit count.
    if (keypoints.size() > INT32_MAX) throw WriteError(path, "more keypoints than the count line can hold");
    errno = 0;
    const int result = write_lines(path, static_cast<std::uint32_t>(keypoints.size()),
                                   [&keypoints](std::uint32_t i, float* p) {
                                       const Keypoint& k = keypoints[i];
                                       p[0] = k.x;
                                       p[1] = k.y;
                                       p[2] = k.z;
                                       p[3] = k.scale;
                                   });
    if (result != 0) throw WriteError(path, errno != 0 ? std::strerror(errno) : "the file could not be written");
}

std::vector<Keypoint> read_keypoint_file(const std::string& path)
{
    const File file(std::fopen(path.c_str(), "rb"));
    if (!file) throw LoadError(path, std::strerror(errno));
    const std::string count_prefix = KEYPOINT_COUNT_PREFIX;
    std::string header = KEYPOINT_HEADER;
    header.pop_back();  // the line as read, without its line break

    std::string line;
    std::int64_t count = 0;
    if (read_line(file.get(), line) != 1 || line.compare(0, count_prefix.size(), count_prefix) != 0 ||
        !parse_count(line.c_str() + count_prefix.size(), count))
        throw LoadError(path, "not a keypoint file: the first line is not \"Features: N\"");
    if (read_line(file.get(), line) != 1 || line != header)
        throw LoadError(path, "not a keypoint file: the second line is not the column header");
    // Storage grows with the lines actually present, not with the count the
    // file claims.
    std::vector<Keypoint> keypoints;
    for (std::int64_t i = 0; i < count; ++i) {
        Keypoint keypoint{};
        keypoint.octave = -1;
        if (read_line(file.get(), line) != 1 || !parse_position(line, keypoint))
            throw LoadError(path, "keypoint line " + std::to_string(i + 1) + " is missing or not four numbers");
        keypoints.push_back(keypoint);
    }
    if (read_line(file.get(), line) != 0) throw LoadError(path, "more lines than the count says");
    return keypoints;
}

}  // namespace quorvex
