#pragma once
// The errors the library throws besides std::bad_alloc (storage that cannot
// be had) and std::invalid_argument (a volume view it cannot process).

#include <stdexcept>
#include <string>

#include "quorvex/export.h"

namespace quorvex {

// A file that could not be read or written. what() is "PATH: REASON".
class QUORVEX_API FileError : public std::runtime_error {
public:
    FileError(const std::string& path, const std::string& reason);
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// An input that cannot be loaded: missing, unreadable, of no format the
// library reads, or damaged.
class QUORVEX_API LoadError : public FileError {
public:
    using FileError::FileError;
};

// An output that cannot be written completely.
class QUORVEX_API WriteError : public FileError {
public:
    using FileError::FileError;
};

// A run stopped because its progress callback asked to stop. Nothing of the
// run is kept.
class QUORVEX_API Cancelled : public std::runtime_error {
public:
    Cancelled();
};

}  // namespace quorvex
