#include "raster/background_writes.h"

#include <system_error>
#include <utility>

#include "raster/slice.h"

namespace quorvex {
namespace {

// Maps the plane into the image's storage, had beforehand, and writes it.
void map_and_write(std::vector<float>& plane, int rows, int columns, Raster& image, const std::string& path)
{
    Raster view;
    raster_init(view);
    (void)raster_attach(view, rows, columns, 4 * columns, 32, plane.data());  // always 1
    output_float(view, image, 0);  // the storage is there: nothing to report
    (void)raster_write_pnm(image, path.c_str(), AtomicFileSync::unsynced);  // an image that cannot be written is skipped
}

}  // namespace

BackgroundWrites::BackgroundWrites()
{
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
        // No thread: every image is written by the caller.
    }
}

BackgroundWrites::~BackgroundWrites()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void BackgroundWrites::write(const float* plane, int rows, int columns, const std::string& path,
                             const MessageSink& messages)
{
    Job job;
    raster_init(job.image);
    RasterOwner owner(job.image);  // until the job is queued
    if (!raster_define(job.image, rows, columns, columns, 8)) {
        report(messages, "Error: output_float() cannot allocate image.\n");
        return;
    }
    job.plane.assign(plane, plane + static_cast<std::ptrdiff_t>(rows) * columns);
    job.path = path;
    if (!thread_.joinable()) {
        map_and_write(job.plane, rows, columns, job.image, path);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return jobs_.size() < WAITING; });
        jobs_.push_back(std::move(job));
        raster_init(job.image);  // the queued job holds the storage now
    }
    more_.notify_one();
}

void BackgroundWrites::serve()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        more_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // asked to end, and nothing is left
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        room_.notify_one();
        {
            RasterOwner owner(job.image);
            map_and_write(job.plane, job.image.height, job.image.width, job.image, job.path);
        }
        lock.lock();
    }
}

}  // namespace quorvex
