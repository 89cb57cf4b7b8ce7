#pragma once
// The volume description file (sizes and data name) and its raw data file of
// little-endian float32 samples.

#include <cstddef>
#include <string>

#include "volume/volume.h"

namespace quorvex {

// Reads the description at path into volume's x, y, z, features and t (t is
// set to 1 first), and the data file name into *data_name when it is given.
// Lines are read in pieces of at most 299 characters; a piece without ':' is
// ignored, otherwise its first character selects the key. Reading stops
// after 65536 pieces (an endless device reads as that much). Returns 1 when the
// Features, x, y and z keys were all seen, 0 when the file cannot be opened
// or a key is missing. Sizes read stay in the volume either way.
[[nodiscard]] int read_volume_description(Volume& volume, std::string* data_name, const std::string& path);

// Turns n little-endian float32 samples, as the data file holds them, into
// the host's order in place (nothing to do on a little-endian host).
void floats_from_little_endian(float* samples, std::size_t n);

// Reads z*y*x*t*features floats from path into the allocated volume.
// Returns 1 when all were read (extra bytes are ignored), else 0.
[[nodiscard]] int read_volume_raw(const std::string& path, Volume& volume);

// Reads the description of the volume named by path as load_volume_file
// does (path itself, else path + ".txt") and the path of its data file.
// Returns 1 when a description was read, else 0.
[[nodiscard]] int find_volume_description(Volume& volume, std::string& data_path, const std::string& path);

// Loads the volume named by path: path itself as a description, else path +
// ".txt" with path + ".bin" as the default data name. The data name is read
// next to the description. Returns 1 when the volume was loaded, else 0; a
// failure after a valid description (a size that is not positive, data
// missing or short) leaves its reason in *reason when given, and the
// storage the record may then hold stays in it. A volume of element_limit
// elements or more (0: no limit) throws std::bad_alloc.
[[nodiscard]] int load_volume_file(Volume& volume, const std::string& path,
                                   std::int64_t element_limit = VOLUME_ELEMENTS_LIMIT, std::string* reason = nullptr);

}  // namespace quorvex
