// The readers' adapters and the table. Each reader loads with the checks
// and messages of its own files (volume_file, pnm_read, volume_nifti); a
// reader opens plane by plane only where it can promise the whole load's
// outcome, and otherwise leaves the input to the whole load.

#include "input/readers.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "input/pnm_read.h"
#include "input/volume_file.h"
#if defined(QUORVEX_WITH_NIFTI)
#include "input/volume_nifti.h"
#endif

namespace quorvex {
namespace {

// The raster receives slice 0, feature 0, as floats. Without its storage the
// load fails rather than write into nothing.
int volume_slice_to_raster(const Volume& volume, Raster& raster)
{
    const std::int64_t stride = std::int64_t{4} * volume.x;
    if (stride > INT32_MAX) return 0;
    if (!raster_define(raster, volume.y, volume.x, static_cast<int>(stride), 32)) return 0;
    return volume_to_raster(volume, raster, 0);
}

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

    // The data file's size was checked when it was opened.
    bool known_whole() const override { return true; }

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
        : PlaneSource(slices.x, slices.y, slices.z), slices_(std::move(slices)), path_(std::move(path)),
          whole_(!slices_.compressed)
    {
    }
    // An uncompressed file's size was checked when it was opened; a gzip
    // stream shows its length only when it is read to its end.
    bool known_whole() const override { return whole_; }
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
    bool whole_;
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

ReadResult description_load(const char* path, Volume& volume, Raster& raster, std::int64_t element_limit,
                            InputInfo&)
{
    std::string reason;
    if (load_volume_file(volume, path, element_limit, &reason)) {
        if (volume_slice_to_raster(volume, raster)) return {ReadOutcome::loaded, {}};
        volume_release(volume);
        return {ReadOutcome::failed, "its first slice is too wide to read"};
    }
    // A description whose data could not be read leaves its storage in the
    // record; the readers after it start from a record without storage.
    volume_release(volume);
    return {ReadOutcome::passed, reason};
}

OpenOutcome description_open(const std::string& path, std::int64_t element_limit, OpenedVolume& opened)
{
    Volume header = volume_empty();
    std::string data_path;
    if (!find_volume_description(header, data_path, path)) return OpenOutcome::passed;
    if (!raw_data_readable(header, data_path, element_limit)) return OpenOutcome::whole;
    opened.source = std::make_unique<RawSource>(header, path, data_path);
    return OpenOutcome::streamed;
}

ReadResult pnm_load(const char* path, Volume& volume, Raster& raster, std::int64_t element_limit, InputInfo&)
{
    if (raster_read_pnm(raster, path)) {
        if (raster_to_volume(volume, raster, element_limit)) return {ReadOutcome::loaded, {}};
        volume_release(volume);
        return {ReadOutcome::failed, "the PNM image is empty or of a depth that is not read"};
    }
    if (raster.kind == 0) return {ReadOutcome::passed, {}};
    return {ReadOutcome::passed,
            "a PNM image that is damaged, short or of a kind not read (only P2, P3, P5, P6 and P8 are)"};
}

// A PNM image is one plane: it is always loaded whole.
OpenOutcome pnm_open(const std::string& path, std::int64_t, OpenedVolume&)
{
    return starts_like_pnm(path) ? OpenOutcome::whole : OpenOutcome::passed;
}

#if defined(QUORVEX_WITH_NIFTI)
ReadResult nifti_load(const char* path, Volume& volume, Raster& raster, std::int64_t element_limit, InputInfo& info)
{
    NiftiInfo nifti;
    if (load_volume_nifti(volume, path, element_limit, &nifti)) {
        if (volume_slice_to_raster(volume, raster)) {
            info.has_affine = true;
            std::memcpy(info.affine, nifti.affine, sizeof info.affine);
            return {ReadOutcome::loaded, {}};
        }
        volume_release(volume);
        return {ReadOutcome::failed, "its first slice is too wide to read"};
    }
    // A reason from a file that is no NIfTI image at all says nothing the
    // other readers would not say better.
    if (!nifti.recognised || nifti.reason.empty()) return {ReadOutcome::passed, {}};
    return {ReadOutcome::passed, "NIfTI image: " + nifti.reason};
}

OpenOutcome nifti_open(const std::string& path, std::int64_t element_limit, OpenedVolume& opened)
{
    NiftiSlices slices;
    NiftiInfo info;
    if (!open_volume_nifti(slices, path, element_limit, &info) || std::int64_t{4} * slices.x > INT32_MAX)
        return OpenOutcome::passed;
    opened.has_affine = true;
    std::memcpy(opened.affine, info.affine, sizeof opened.affine);
    opened.source = std::make_unique<NiftiSource>(std::move(slices), path);
    return OpenOutcome::streamed;
}
#endif

// NIfTI comes last, so every description and PNM input loads as before it
// was read.
constexpr InputReader READERS[] = {
    {"volume description", description_load, description_open},
    {"PNM image", pnm_load, pnm_open},
#if defined(QUORVEX_WITH_NIFTI)
    {"NIfTI image", nifti_load, nifti_open},
#endif
};

}  // namespace

InputReaders input_readers()
{
    return InputReaders{READERS, sizeof READERS / sizeof READERS[0]};
}

}  // namespace quorvex
