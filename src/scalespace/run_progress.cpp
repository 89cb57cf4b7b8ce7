/*
 * Throttles progress reports to the caller's callback. Each report records the current fraction
 * and the time. advance reports once the fraction has risen by STEP_OF_WORK, and poll reports once
 * STEP_OF_TIME has passed, so long work without steps can still be stopped when the callback
 * answers false.
 */
#include "scalespace/run_progress.h"

#include <algorithm>
#include <utility>

namespace quorvex {
namespace {

constexpr double STEP_OF_WORK = 0.01;
constexpr std::chrono::milliseconds STEP_OF_TIME{100};

}  // namespace

RunProgress::RunProgress(ProgressCallback callback)
    : callback_(std::move(callback)), last_(std::chrono::steady_clock::now())
{
}

void RunProgress::report(Stage stage, int octave, std::int64_t keypoints, const char* message)
{
    // Recorded before the callback runs, so a Cancelled throw leaves both throttles already reset.
    reported_ = fraction_;
    last_ = std::chrono::steady_clock::now();
    if (callback_ && !callback_(Progress{stage, octave, keypoints, message, fraction_})) throw Cancelled();
}

void RunProgress::step(Stage stage, int octave, std::int64_t keypoints)
{
    octave_ = octave;
    report(stage, octave, keypoints, nullptr);
}

void RunProgress::message(int octave, const std::string& text)
{
    report(Stage::message, octave, 0, text.c_str());
}

void RunProgress::advance(double fraction)
{
    // Clamped to 1 and never lowered: 0.30 followed by 0.25 keeps 0.30.
    fraction_ = std::max(fraction_, std::min(fraction, 1.0));
    if (fraction_ - reported_ >= STEP_OF_WORK) {
        report(Stage::working, octave_, 0, nullptr);
        return;
    }
    poll();
}

void RunProgress::poll()
{
    // With no callback nothing can stop the run, so the clock is not read.
    if (!callback_) return;
    if (std::chrono::steady_clock::now() - last_ >= STEP_OF_TIME) report(Stage::working, octave_, 0, nullptr);
}

}  // namespace quorvex
