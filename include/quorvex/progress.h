#pragma once
// What a run reports as it goes: its steps, its notes and how much of its
// work is done.

#include <cstdint>
#include <functional>

namespace quorvex {

// The steps of a run, in the order they are reported for each octave:
// octave, diff, peaks, keypoints, subsample, done; then the next octave. A
// run ends with an octave step for the octave that is too small to process.
enum class Stage {
    octave,     // an octave begins: its Gaussian levels are made
    diff,       // its difference-of-Gaussians levels
    peaks,      // its extrema are found, refined and described
    keypoints,  // all its keypoints are found: `keypoints` says how many
    subsample,  // the next octave's base level is taken from this one
    done,       // the octave is finished
    message,    // a one-line note: a numerical fall-back or an image that
                // could not be made (`message`, ending in its own line break)
    working,    // nothing to report; a chance to stop a long step
};

struct Progress {
    Stage stage;
    int octave;               // the octave the step belongs to, from 0
    std::int64_t keypoints;   // Stage::keypoints: how many the octave added
    const char* message;      // Stage::message: the note; otherwise nullptr
    // The share of the run's work done so far, from 0 to 1; it never falls
    // from one report to the next, and the last report of a finished run
    // has 1.
    double fraction;
};

// Called on the calling thread at every step and often during long steps
// (at least every hundredth of the work or tenth of a second); returning
// false stops the run.
using ProgressCallback = std::function<bool(const Progress&)>;

}  // namespace quorvex
