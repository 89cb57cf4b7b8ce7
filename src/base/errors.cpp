/*
 * Builds the exception messages: a file error reads as its path, a colon and the reason, and keeps
 * both parts.
 */
#include "quorvex/errors.h"

namespace quorvex {

FileError::FileError(const std::string& path, const std::string& reason)
    : std::runtime_error(path + ": " + reason), path_(path), reason_(reason)
{
}

Cancelled::Cancelled() : std::runtime_error("the run was stopped by its progress callback") {}

}  // namespace quorvex
