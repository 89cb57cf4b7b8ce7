#include "output/keypoint_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace quorvex {

int write_keypoints(const FeatureList& list, const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return -1;
    const std::uint32_t n = feature_list_count(list);
    std::fprintf(file, "Features: %d\n", static_cast<int>(n));
    std::fprintf(file, "Scale-space locations [x y z scale]:\n");
    for (std::uint32_t i = 0; i < n; ++i) {
        const Feature& f = feature_list_at(list, i);
        std::fprintf(file, "%f\t%f\t%f\t%f\n", static_cast<double>(f.x), static_cast<double>(f.y),
                     static_cast<double>(f.z), static_cast<double>(f.scale));
    }
    // A write error (a full disk) shows in the stream's error flag or at the
    // final flush in fclose; either makes the file a failure.
    const bool write_failed = std::ferror(file) != 0;
    const bool close_failed = std::fclose(file) != 0;
    if (!write_failed && !close_failed) return 0;
    // A partly written keypoint file must not be taken for a result. Only a
    // regular file is removed: a device such as /dev/full stays.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) (void)std::remove(path.c_str());
    return -1;
}

}  // namespace quorvex
