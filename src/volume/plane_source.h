#pragma once
// Plane sources the library makes of its own storage.

#include <memory>

#include "quorvex/plane_source.h"
#include "quorvex/volume.h"

namespace quorvex {

// A plane source over the samples of volume, which it keeps: planes read in
// place, as make_plane_source(view) reads them.
[[nodiscard]] std::unique_ptr<PlaneSource> make_owning_plane_source(VolumeBuffer volume);

}  // namespace quorvex
