// Volumes opened for reading plane by plane. The readers are tried in the
// order load_volume tries them and with its checks: a volume description
// whose data file is a regular file long enough is read at the offsets of
// the planes asked for, and a NIfTI image slice after slice (a gzipped one
// as one stream). Everything else (a PNM image, which is one plane, a data
// file that is a pipe or a device, any input that would fail or fall
// through to another reader) is loaded whole by load_volume, so the outcome
// is the load's in every case.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "quorvex/load.h"
#include "volume/plane_source.h"
#include "volume/volume.h"
#include "volume/volume_file.h"
#if defined(QUORVEX_WITH_NIFTI)
#include "volume/volume_nifti.h"
#endif

namespace quorvex {
namespace {

// The raw little-endian floats of a description's data file: plane z of the
// first time point is x*y voxels of `features` floats each from float
// z*x*y*features on; feature 0 of each voxel is the sample.
class RawSource final : public PlaneSource {
public:
    RawSource(const Volume& header, std::string path, std::string data_path)
        : PlaneSource(header.x, header.y, header.z), path_(std::move(path)), data_path_(std::move(data_path)),
          features_(static_cast<std::size_t>(header.features)), file_(std::fopen(data_path_.c_str(), "rb"))
    {
        if (!file_) fail();
    }

    void read(std::int64_t first, std::int64_t count, float* out) override
    {
        const std::size_t plane = static_cast<std::size_t>(x()) * static_cast<std::size_t>(y());
        const std::size_t bytes_per_plane = plane * features_ * sizeof(float);
        const auto offset = static_cast<std::int64_t>(bytes_per_plane) * first;
        if (offset != position_ && fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) fail();
        position_ = offset;
        if (features_ == 1) {
            const std::size_t n = static_cast<std::size_t>(count) * plane;
            if (std::fread(out, sizeof(float), n, file_.get()) != n) fail();
            floats_from_little_endian(out, n);
        } else {
            // A plane at a time, feature 0 of each voxel kept.
            buffer_.resize(plane * features_);
            for (std::int64_t k = 0; k < count; ++k) {
                if (std::fread(buffer_.data(), sizeof(float), buffer_.size(), file_.get()) != buffer_.size()) fail();
                float* to = out + static_cast<std::size_t>(k) * plane;
                for (std::size_t i = 0; i < plane; ++i) to[i] = buffer_[i * features_];
                floats_from_little_endian(to, plane);
            }
        }
        position_ += static_cast<std::int64_t>(bytes_per_plane) * count;
    }

private:
    [[noreturn]] void fail() const
    {
        throw LoadError(path_, "the data file " + data_path_ + " could not be read to its end");
    }
    std::string path_;
    std::string data_path_;
    std::size_t features_;
    File file_;
    std::int64_t position_ = 0;
    std::vector<float> buffer_;
};

#if defined(QUORVEX_WITH_NIFTI)
class NiftiSource final : public PlaneSource {
public:
    NiftiSource(NiftiSlices slices, std::string path)
        : PlaneSource(slices.x, slices.y, slices.z), slices_(std::move(slices)), path_(std::move(path))
    {
    }
    void read(std::int64_t first, std::int64_t count, float* out) override
    {
        // Slices come in order; a second pass starts the stream again.
        if (first < next_) {
            NiftiInfo info;
            NiftiSlices again;
            if (!open_volume_nifti(again, path_, 0, &info)) fail();
            slices_ = std::move(again);
            next_ = 0;
        }
        const std::size_t plane = static_cast<std::size_t>(x()) * static_cast<std::size_t>(y());
        std::vector<float> skipped;
        while (next_ < first) {
            skipped.resize(plane);
            if (!slices_.read(1, skipped.data())) fail();
            ++next_;
        }
        if (!slices_.read(count, out)) fail();
        next_ += count;
    }

private:
    [[noreturn]] void fail() const { throw LoadError(path_, "NIfTI image: data shorter than the header says"); }
    NiftiSlices slices_;
    std::string path_;
    std::int64_t next_ = 0;
};
#endif

// Whether load_volume reads the description's samples from a regular data
// file with room for them: x*y*z*t*features floats. The element limit is
// checked first, as the load checks it.
bool raw_data_readable(const Volume& header, const std::string& data_path, std::int64_t element_limit)
{
    if (header.x <= 0 || header.y <= 0 || header.z <= 0 || header.t <= 0 || header.features <= 0) return false;
    const std::int64_t n = volume_elements_within(header, element_limit);
    if (std::int64_t{4} * header.x > INT32_MAX) return false;  // the load refuses such a slice
    struct stat status {};
    if (::stat(data_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return status.st_size / 4 >= n;
}

bool starts_like_pnm(const std::string& path)
{
    File file(std::fopen(path.c_str(), "rb"));
    return file && std::fgetc(file.get()) == 'P';
}

OpenedVolume loaded_whole(const std::string& path, const LoadOptions& options)
{
    LoadedVolume loaded = load_volume(path, options);
    OpenedVolume opened;
    opened.has_affine = loaded.has_affine;
    std::memcpy(opened.affine, loaded.affine, sizeof opened.affine);
    opened.source = make_owning_plane_source(std::move(loaded.volume));
    return opened;
}

}  // namespace

OpenedVolume open_volume(const std::string& path, const LoadOptions& options)
{
    Volume header = volume_empty();
    std::string data_path;
    if (find_volume_description(header, data_path, path)) {
        if (!raw_data_readable(header, data_path, options.element_limit)) return loaded_whole(path, options);
        OpenedVolume opened;
        opened.source = std::make_unique<RawSource>(header, path, data_path);
        return opened;
    }
    if (starts_like_pnm(path)) return loaded_whole(path, options);
#if defined(QUORVEX_WITH_NIFTI)
    NiftiSlices slices;
    NiftiInfo info;
    if (open_volume_nifti(slices, path, options.element_limit, &info) && std::int64_t{4} * slices.x <= INT32_MAX) {
        OpenedVolume opened;
        opened.has_affine = true;
        std::memcpy(opened.affine, info.affine, sizeof opened.affine);
        opened.source = std::make_unique<NiftiSource>(std::move(slices), path);
        return opened;
    }
#endif
    return loaded_whole(path, options);
}

}  // namespace quorvex
