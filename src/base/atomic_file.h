#pragma once
// Output files that are either complete or not there: the bytes go to a
// temporary file beside the target, which is renamed over the target only
// when everything has been written. A process killed at any moment leaves
// the target as it was (absent, or its previous content) or complete; only a
// temporary file may be left beside it. A synced file is also flushed to disk
// before the rename, and its folder after it, so that a machine that loses
// power keeps the same promise.
//
//   AtomicFile out;
//   if (atomic_file_open(out, path, "wb", AtomicFileSync::synced) != 0) return -1;
//   std::fwrite(bytes, 1, size, out.file);
//   if (atomic_file_commit(out) != 0) return -1;

#include <cstdio>
#include <string>

namespace quorvex {

// Whether the file and its folder are flushed to disk at the commit. Without
// it the rename still keeps a killed process from leaving part of a file,
// at no cost beyond the rename.
enum class AtomicFileSync { synced, unsynced };

// One output being written. Move-only; a file still open when its owner
// goes is abandoned (atomic_file_abandon).
struct AtomicFile {
    std::FILE* file = nullptr;  // where the bytes go; null when nothing is open
    std::string target;         // the path the caller named
    std::string temporary;      // the temporary beside it; empty when the target is written directly
    AtomicFileSync sync = AtomicFileSync::synced;

    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    ~AtomicFile();
};

// Opens `path` for writing with fopen's `mode` ("w" or "wb").
// A regular file, or a path where nothing is yet, is written through a new
// temporary file in the same folder named ".NAME.XXXXXX": it gets the
// permission bits (and, where allowed, the owner) of the file it replaces,
// or those fopen would give a new file (0666 less the umask). Anything else
// is opened directly, as fopen would: a device (/dev/full, /dev/stdout), a
// FIFO, a symbolic link (written through the link), a directory (which
// fails); so is a regular file or new path whose folder takes no new file
// (no permission, a name too long for a temporary), so the outcome is never
// worse than writing in place.
// Returns 0 with `out.file` open, or -1 with errno set as fopen would leave
// it (a regular file the caller may not write, a missing folder) and nothing
// created. `out` must not hold an open file.
[[nodiscard]] int atomic_file_open(AtomicFile& out, const std::string& path, const char* mode, AtomicFileSync sync);

// Finishes the file: it fails when the stream has seen a write error, or
// when flushing, syncing, closing or the rename fails. On success a
// temporary has replaced the target (for a synced file, after its bytes
// reached the disk, and the folder has been synced after the rename).
// Returns 0, or -1 with errno set; a failure removes the temporary and
// leaves the target untouched (a regular file written directly is removed
// instead, since it holds only part of the output). `f` holds no open file
// afterwards either way.
[[nodiscard]] int atomic_file_commit(AtomicFile& f);

// Closes the file without finishing it: a temporary is removed and the
// target untouched (a regular file written directly is removed, as on a
// failed commit). Harmless on an AtomicFile that holds nothing.
void atomic_file_abandon(AtomicFile& f);

// The name of the target whose temporary atomic_file_open made `entry`, a
// name in a folder: NAME for ".NAME." and six letters or digits; empty for
// any other name.
[[nodiscard]] std::string atomic_file_temporary_target(const std::string& entry);

}  // namespace quorvex
