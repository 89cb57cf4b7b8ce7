#pragma once
// The command line and the run: arguments, console messages, exit status.

namespace quorvex {

// The usage text, ten lines, printed when fewer than two paths are given.
void print_usage();

// Runs the program on its arguments: option scan, load, pipeline, keypoint
// file. Returns 0 after a completed run, -1 otherwise. Exhausted memory and
// the feature list's length limit propagate as exceptions.
// reference runs the plain reference loops instead of the accelerated
// passes; both write the same bytes.
[[nodiscard]] int run(int argc, char** argv, bool reference = false);

// run() with the allocation and length errors turned into one line on
// standard output ("Error: out of memory", "Error: vector<T> too long") and
// status -1; no keypoint file is written then.
[[nodiscard]] int quorvex_main(int argc, char** argv, bool reference = false);

}  // namespace quorvex
