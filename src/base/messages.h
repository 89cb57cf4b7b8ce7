#pragma once
// One-line notes that library code hands on instead of printing: the
// diagnostic of a degenerate parabola fit, an image that could not be made.
// The caller decides where they go (the program prints them on standard
// output); an empty sink drops them.

#include <functional>
#include <string>

namespace quorvex {

using MessageSink = std::function<void(const std::string& text)>;

// Hands text to the sink, when there is one.
inline void report(const MessageSink& messages, const std::string& text)
{
    if (messages) messages(text);
}

}  // namespace quorvex
