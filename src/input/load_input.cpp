// The whole load: the readers of the table tried in order until one loads
// the input; the first reason a reader gives for an input that looked like
// its own is the load's when none does.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "input/load_input.h"
#include "input/readers.h"

namespace quorvex {
namespace {

// Why nothing could load the path, when no reader got far enough to say.
std::string reason_for_unread(const char* path)
{
    struct stat status {};
    if (::stat(path, &status) != 0) {
        const std::string text = (std::string(path) + ".txt");
        if (::stat(text.c_str(), &status) != 0) return std::strerror(ENOENT);
    }
    if (S_ISDIR(status.st_mode)) return "a directory, not a volume";
#if defined(QUORVEX_WITH_NIFTI)
    return "not a volume description, PNM image or NIfTI image";
#else
    return "not a volume description or PNM image (NIfTI input is not built in)";
#endif
}

}  // namespace

int load_input_within(const char* path, Volume& volume, Raster& raster, std::int64_t element_limit,
                      InputInfo& info)
{
    info = InputInfo{};
    if (path == nullptr) {
        info.reason = "no path";
        return 0;
    }
    std::string first_reason;
    for (const InputReader& reader : input_readers()) {
        const ReadResult result = reader.load(path, volume, raster, element_limit, info);
        if (result.outcome == ReadOutcome::loaded) return 1;
        if (result.outcome == ReadOutcome::failed) {
            info.reason = result.reason;
            return 0;
        }
        if (first_reason.empty()) first_reason = result.reason;
    }
    info.reason = first_reason.empty() ? reason_for_unread(path) : first_reason;
    return 0;
}

}  // namespace quorvex
