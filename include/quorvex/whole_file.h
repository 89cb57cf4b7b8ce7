#pragma once
// Files written whole or not at all, as the keypoint file is: the writer
// that write_keypoint_file uses, for other outputs, and the clearing of what
// writers killed part-way leave beside their target.

#include <string>
#include <vector>

#include "quorvex/export.h"

namespace quorvex {

// Writes `bytes` to `path` all or nothing, exactly as write_keypoint_file
// writes its file: a regular file (or a new path) through a temporary
// beside it, synced and renamed over it when complete; a device, FIFO or
// symbolic link directly, through the link. Throws WriteError when the file
// cannot be written completely; a regular file at the path then keeps its
// previous content.
QUORVEX_API void write_whole_file(const std::string& path, const std::string& bytes);

// Removes the temporaries that writers of these paths (write_whole_file,
// write_keypoint_file, the program's outputs) left beside them when they
// were killed before finishing; each folder is read once. The targets
// themselves and every other file are left alone. Only for targets that no
// one is writing at the time: a writer still at work would lose its
// temporary. Returns how many were removed; a folder that cannot be read
// has none to remove.
QUORVEX_API int remove_abandoned_temporaries(const std::vector<std::string>& paths);

}  // namespace quorvex
