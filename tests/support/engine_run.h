#pragma once
// Whole runs of the octave engine for the tests: the steps written out as
// the program prints them, and the records appended to a list.

#include <cstdio>
#include <string>

#include "keypoints/feature.h"
#include "scalespace/octave_loop.h"

namespace quorvex_test {

// A step or message of a run as the program shows it on its console.
inline std::string console_text(const quorvex::Progress& progress)
{
    using quorvex::Stage;
    char text[64];
    switch (progress.stage) {
    case Stage::octave: std::snprintf(text, sizeof text, "Scale %d: blur...", progress.octave); return text;
    case Stage::diff: return "diff...";
    case Stage::peaks: return "peaks...";
    case Stage::keypoints:
        std::snprintf(text, sizeof text, "%d...", static_cast<int>(progress.keypoints));
        return text;
    case Stage::subsample: return "subsample...";
    case Stage::done: return "done.\n";
    case Stage::message: return progress.message;
    case Stage::working: return "";
    }
    return "";
}

// Runs the engine on input with the given passes, images into the working
// directory when diagnostics is nonzero, and appends every record to list.
// Returns the console text of the run.
inline std::string run_detect(const quorvex::Volume& input, quorvex::FeatureList& list, int diagnostics,
                              quorvex::Acceleration acceleration = quorvex::acceleration_fast())
{
    quorvex::EngineOptions options;
    options.acceleration = acceleration;
    options.diagnostics_dir = diagnostics != 0 ? "." : "";
    std::string console;
    quorvex::EngineOutput output;
    output.progress = [&console](const quorvex::Progress& progress) {
        console += console_text(progress);
        return true;
    };
    output.keypoint = [&list](const quorvex::Feature& record, int) { quorvex::feature_list_append(list, record); };
    quorvex::detect_features(input, options, output);
    return console;
}

}  // namespace quorvex_test
