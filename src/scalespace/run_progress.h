#pragma once
// The reports of a run as it goes: its steps and notes, and the share of its
// work done, each with the share of work done so far. A false answer from
// the caller's callback stops the run.

#include <chrono>
#include <cstdint>
#include <string>

#include "quorvex/errors.h"
#include "quorvex/progress.h"

namespace quorvex {

class RunProgress {
public:
    // callback may be empty: nothing is reported and nothing stops the run.
    explicit RunProgress(ProgressCallback callback);

    // A step of octave; keypoints for Stage::keypoints. Throws Cancelled
    // when the callback answers false.
    void step(Stage stage, int octave, std::int64_t keypoints = 0);

    // A one-line note (ending in its line break) of octave.
    void message(int octave, const std::string& text);

    // The share of work done has risen to fraction (0 to 1; a smaller value
    // than before changes nothing). Reports Stage::working when it has risen
    // by a hundredth since the last report, or a tenth of a second has
    // passed. Throws Cancelled when the callback answers false.
    void advance(double fraction);

    // Reports Stage::working when a tenth of a second has passed since the
    // last report: a chance to stop a long piece of work.
    void poll();

    [[nodiscard]] double fraction() const { return fraction_; }

private:
    void report(Stage stage, int octave, std::int64_t keypoints, const char* message);

    ProgressCallback callback_;
    double fraction_ = 0.0;
    double reported_ = 0.0;  // the fraction of the last report
    int octave_ = 0;         // the octave of the last step
    std::chrono::steady_clock::time_point last_;
};

}  // namespace quorvex
