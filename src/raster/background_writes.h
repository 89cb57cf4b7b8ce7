#pragma once
// Diagnostic images mapped and written by a thread of their own, in the
// order they are given, so that the run that makes them does not wait for
// the mapping or the file system. Each is written as dump_slice writes it:
// whole or not at all, not synced, and skipped when it cannot be written.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "raster/raster.h"

namespace quorvex {

class BackgroundWrites {
public:
    // Starts the writing thread; when it cannot be started, every image is
    // written at once on the calling thread.
    BackgroundWrites();
    // Writes what is still waiting, then ends the thread.
    ~BackgroundWrites();
    BackgroundWrites(const BackgroundWrites&) = delete;
    BackgroundWrites& operator=(const BackgroundWrites&) = delete;

    // The plane of rows x columns floats (copied; the caller may reuse it at
    // once), mapped onto bytes and written to path after every image given
    // before it. At most two images wait at a time: a third waits here for
    // the first to be written, so that the copies never hold much memory. The image's storage is had here, so that a failure to get
    // it is reported to messages now, in its place among the run's messages,
    // as dump_slice reports it.
    void write(const float* plane, int rows, int columns, const std::string& path, const MessageSink& messages);

private:
    static constexpr std::size_t WAITING = 2;
    struct Job {
        std::vector<float> plane;
        Raster image;  // its storage, owned
        std::string path;
    };
    void serve();

    std::mutex mutex_;
    std::condition_variable more_, room_;
    std::deque<Job> jobs_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace quorvex
