#pragma once
// Reading the short text of description files and PNM headers.

#include <cstdint>
#include <cstdio>
#include <memory>

namespace quorvex {

// The white space of the C locale's isspace, without its locale.
[[nodiscard]] inline bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads an integer as " %d" does: white space, an optional sign, at least one
// digit. A value outside the int32 range counts as unreadable rather than
// wrapping. Returns true with value set and p moved past the digits, or
// false with both untouched.
[[nodiscard]] inline bool scan_int(const char*& p, std::int32_t& value)
{
    const char* q = p;
    while (is_blank(*q)) ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    std::int64_t v = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
        v = v * 10 + (*q - '0');
        if (v > std::int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = static_cast<std::int32_t>(v);
    p = q;
    return true;
}

// A FILE closed when its owner goes.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace quorvex
